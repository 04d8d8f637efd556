# skerro_proto_library(name ROOT dir PROTOS file... SERVICES file... [PCH_FROM target]): a static
# library of the C++
# code that protoc generates from .proto files given relative to ROOT (their import root).
# PROTOS lists message-only files; SERVICES lists files that define gRPC services, which get the
# gRPC plugin's code as well. Generated files stay in the build tree and are included by their
# path below ROOT ("xray/app/stats/command/command.grpc.pb.h") as SYSTEM headers, so that our
# warnings do not apply to them. PCH_FROM names an earlier proto library whose precompiled header
# this one reuses.

# Debian ships no protobuf CMake config: module mode. gRPC's own config provides the targets.
find_package(Protobuf REQUIRED)
find_package(gRPC CONFIG REQUIRED)

function(skerro_proto_library name)
    cmake_parse_arguments(ARG "" "ROOT;PCH_FROM" "PROTOS;SERVICES" ${ARGN})
    set(output_dir ${CMAKE_CURRENT_BINARY_DIR}/generated)
    set(all_protos)
    foreach(proto IN LISTS ARG_PROTOS ARG_SERVICES)
        list(APPEND all_protos ${ARG_ROOT}/${proto})
    endforeach()

    set(sources)
    foreach(proto IN LISTS ARG_PROTOS ARG_SERVICES)
        string(REGEX REPLACE "\\.proto$" "" stem ${proto})
        set(outputs ${output_dir}/${stem}.pb.h ${output_dir}/${stem}.pb.cc)
        set(grpc_options)
        if(proto IN_LIST ARG_SERVICES)
            list(APPEND outputs ${output_dir}/${stem}.grpc.pb.h ${output_dir}/${stem}.grpc.pb.cc)
            set(grpc_options
                --grpc_out=${output_dir}
                --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
        endif()
        # Every file of the set is a dependency: an edited import changes the generated code.
        add_custom_command(
            OUTPUT ${outputs}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
            COMMAND protobuf::protoc --proto_path=${ARG_ROOT} --cpp_out=${output_dir}
                    ${grpc_options} ${ARG_ROOT}/${proto}
            DEPENDS ${all_protos} protobuf::protoc gRPC::grpc_cpp_plugin
            COMMENT "Generating C++ code from ${proto}"
            VERBATIM)
        list(FILTER outputs INCLUDE REGEX "\\.cc$")
        list(APPEND sources ${outputs})
    endforeach()

    add_library(${name} STATIC ${sources})
    # The headers every generated source includes, parsed once.
    if(ARG_PCH_FROM)
        target_precompile_headers(${name} REUSE_FROM ${ARG_PCH_FROM})
    else()
        target_precompile_headers(${name} PRIVATE
            <google/protobuf/generated_message_reflection.h> <google/protobuf/message.h>
            <google/protobuf/wire_format.h>
            <grpcpp/impl/client_unary_call.h> <grpcpp/impl/codegen/server_callback_handlers.h>
            <grpcpp/server_context.h> <grpcpp/support/async_stream.h>
            <grpcpp/support/async_unary_call.h> <grpcpp/support/client_callback.h>
            <grpcpp/support/server_callback.h> <grpcpp/support/sync_stream.h>)
    endif()
    target_include_directories(${name} SYSTEM PUBLIC ${output_dir})
    target_link_libraries(${name} PUBLIC protobuf::libprotobuf gRPC::grpc++)
endfunction()
