#include "config/yaml_layer.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "config/yaml_scalar.h"
#include "config/yaml_stream.h"

namespace skerro::config {
namespace {

// Aliases may repeat a subtree, or one long scalar, many times over: these bounds keep a hostile
// file from growing the key store without limit, by the count of its values and by the bytes of
// their texts and keys. Those bytes are never more than the file's own without aliases, and
// aliases may add this much to them, far beyond what any real configuration repeats.
constexpr int kMaxDepth = 100;
constexpr std::size_t kMaxValues = 1'000'000;
constexpr std::size_t kMaxAliasedBytes = 16 << 20;

// Thrown inside the conversion only; ParseYamlMapping turns it into "no mapping".
struct Unusable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Converter {
public:
    // For a file of `fileBytes`.
    explicit Converter(std::size_t fileBytes) : maxBytes_(fileBytes + kMaxAliasedBytes) {}

    Value convert(const YAML::Node& node, int depth) {
        if (depth > kMaxDepth) throw Unusable("too deep");
        if (++count_ > kMaxValues) throw Unusable("too many values");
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
        std::vector<Value> otherKeys;  // kept only to find a repeated one
        for (const auto& pair : node) {
            Value value = convert(pair.second, depth + 1);
            if (pair.first.IsScalar()) {
                spend(pair.first.Scalar().size());
                auto [it, inserted] = map.try_emplace(pair.first.Scalar(), std::move(value));
                if (!inserted) throw Unusable("repeated key");
                continue;
            }
            // A null or a collection as the key is valid YAML, but no setting has such a name:
            // the entry is left out.
            Value key = convert(pair.first, depth + 1);
            if (std::ranges::find(otherKeys, key) != otherKeys.end()) {
                throw Unusable("repeated key");
            }
            otherKeys.push_back(std::move(key));
        }
        return map;
    }

private:
    // Counts `bytes` more of texts and keys, before they are copied.
    void spend(std::size_t bytes) {
        bytes_ += bytes;
        if (bytes_ > maxBytes_) throw Unusable("too large");
    }

    Value scalar(const YAML::Node& node) {
        const std::string& tag = node.Tag();
        const std::string& text = node.Scalar();
        spend(text.size());
        if (tag == "?") return ResolvePlainScalar(text);
        static const std::string kSchemaTags = "tag:yaml.org,2002:";
        if (tag.starts_with(kSchemaTags)) {
            return schemaScalar(std::string_view(tag).substr(kSchemaTags.size()), text);
        }
        // Quoted scalars ("!") and scalars with tags of other schemas are texts.
        return text;
    }

    // A scalar tagged with a type of the YAML tag repository: one of the core schema must read
    // as that type; the others (binary, timestamp, ...) are not resolved and stay texts.
    static Value schemaScalar(std::string_view type, const std::string& text) {
        if (type == "str") return text;
        if (type == "seq" || type == "map") throw Unusable("collection tag on a scalar");
        if (type != "null" && type != "bool" && type != "int" && type != "float") return text;
        Value typed = ResolvePlainScalar(text);
        const bool integer = std::holds_alternative<std::int64_t>(typed.data) ||
                             std::holds_alternative<Value::BigInteger>(typed.data);
        const bool matches =
            (type == "null" && typed.IsNull()) ||
            (type == "bool" && std::holds_alternative<bool>(typed.data)) ||
            (type == "int" && integer) ||
            (type == "float" && (integer || std::holds_alternative<double>(typed.data)));
        if (!matches) throw Unusable("scalar does not match its tag");
        if (type == "float") {
            if (const auto* whole = std::get_if<std::int64_t>(&typed.data)) {
                return static_cast<double>(*whole);
            }
            if (const auto* big = std::get_if<Value::BigInteger>(&typed.data)) {
                return std::strtod(big->decimal.c_str(), nullptr);
            }
        }
        return typed;
    }

    const std::size_t maxBytes_;
    std::size_t count_ = 0;
    std::size_t bytes_ = 0;
};

}  // namespace

std::optional<Value::Map> ParseYamlMapping(std::string_view text) {
    std::optional<std::string> stream = YamlStreamText(text);
    if (!stream) return std::nullopt;
    try {
        YAML::Node root = YAML::Load(*stream);
        if (!root.IsMap()) return std::nullopt;
        return Converter(text.size()).mapping(root, 0);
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
