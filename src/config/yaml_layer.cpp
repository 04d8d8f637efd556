#include "config/yaml_layer.h"

#include <yaml-cpp/yaml.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "config/yaml_scalar.h"

namespace skerro::config {
namespace {

// Aliases may repeat a subtree many times over; these bounds keep a hostile file from growing
// the key store without limit.
constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxValues = 1'000'000;

// Thrown inside the conversion only; ParseYamlMapping turns it into "no mapping".
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Converter {
public:
    Value convert(const YAML::Node& node, int depth) {
        if (depth > kMaxDepth) throw Unusable("too deep");
        if (++count_ > kMaxValues) throw Unusable("too large");
        switch (node.Type()) {
            case YAML::NodeType::Scalar:
                return scalar(node);
            case YAML::NodeType::Sequence: {
                Value::List list;
                list.reserve(node.size());
                for (const YAML::Node& item : node) list.push_back(convert(item, depth + 1));
                return list;
            }
            case YAML::NodeType::Map:
                return mapping(node, depth);
            case YAML::NodeType::Null:
            case YAML::NodeType::Undefined:
                return Value::Null{};
        }
        throw Unusable("unknown node");
    }

    Value::Map mapping(const YAML::Node& node, int depth) {
        Value::Map map;
        for (const auto& pair : node) {
            if (!pair.first.IsScalar()) throw Unusable("key is not a scalar");
            auto [it, inserted] = map.try_emplace(pair.first.Scalar());
            if (!inserted) throw Unusable("repeated key");
            it->second = convert(pair.second, depth + 1);
        }
        return map;
    }

private:
    static Value scalar(const YAML::Node& node) {
        const std::string& tag = node.Tag();
        const std::string& text = node.Scalar();
        if (tag == "?") return ResolvePlainScalar(text);
        // A tag of the core schema asks for that type; the text must then resolve to it.
        static const std::string kCore = "tag:yaml.org,2002:";
        if (tag.starts_with(kCore)) {
            std::string_view type = std::string_view(tag).substr(kCore.size());
            if (type == "str") return text;
            Value typed = ResolvePlainScalar(text);
            bool matches = (type == "null" && typed.IsNull()) ||
                           (type == "bool" && std::holds_alternative<bool>(typed.data)) ||
                           (type == "int" && std::holds_alternative<std::int64_t>(typed.data)) ||
                           (type == "float" && (std::holds_alternative<double>(typed.data) ||
                                                std::holds_alternative<std::int64_t>(typed.data)));
            if (!matches) throw Unusable("scalar does not match its tag");
            if (type == "float") {
                if (const auto* whole = std::get_if<std::int64_t>(&typed.data)) {
                    return static_cast<double>(*whole);
                }
            }
            return typed;
        }
        // Quoted scalars ("!") and scalars with tags of other schemas are texts.
        return text;
    }

    std::size_t count_ = 0;
};

}  // namespace

std::optional<Value::Map> ParseYamlMapping(std::string_view text) {
    try {
        YAML::Node root = YAML::Load(std::string(text));
        if (!root.IsMap()) return std::nullopt;
        return Converter().mapping(root, 0);
    } catch (const std::exception&) {
        // Syntax errors (YAML::Exception), the bounds above and allocation failures alike make
        // the file unusable, and an unusable file is skipped whole.
        return std::nullopt;
    }
}

std::optional<Value::Map> LoadYamlFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    // A directory opens but cannot be read.
    if (file.bad() || contents.fail()) return std::nullopt;
    return ParseYamlMapping(contents.str());
}

}  // namespace skerro::config
