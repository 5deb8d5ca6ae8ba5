# The Go peer (bench/gopeer/main.go) and the Go client of the load driver (bench/goclient/main.go):
# built only when Go, Debian's grpc-go and protobuf for Go,
# and the Go generators of protoc are installed (`scripts/bootstrap bench`), in GOPATH mode
# against Debian's Go source tree; the messages and stubs are generated from the plugin's own
# .proto files at build time.
find_program(STRIDEWELL_GO go)
find_program(STRIDEWELL_PROTOC_GEN_GO protoc-gen-go)
find_program(STRIDEWELL_PROTOC_GEN_GO_GRPC protoc-gen-go-grpc)
set(STRIDEWELL_GOCODE /usr/share/gocode CACHE PATH "Debian's Go source tree")
if(STRIDEWELL_GO AND STRIDEWELL_PROTOC_GEN_GO AND STRIDEWELL_PROTOC_GEN_GO_GRPC
   AND EXISTS ${STRIDEWELL_GOCODE}/src/google.golang.org/grpc/server.go
   AND EXISTS ${STRIDEWELL_GOCODE}/src/google.golang.org/protobuf/proto/encode.go
   AND EXISTS ${STRIDEWELL_GOCODE}/src/github.com/golang/protobuf/proto/registry.go)
  set(gopath ${CMAKE_CURRENT_BINARY_DIR}/gopeer)
  set(proto_dir ${PROJECT_SOURCE_DIR}/sdk/genproto)
  set(go_protos pluginv2/backend.proto plugin/grpc_broker.proto plugin/grpc_controller.proto
                plugin/grpc_stdio.proto)
  set(go_map)
  set(go_generated)
  set(proto_deps)
  foreach(p ${go_protos})
    get_filename_component(pkg ${p} DIRECTORY)
    get_filename_component(stem ${p} NAME_WE)
    string(APPEND go_map "M${p}=stridewell/genproto/${pkg},")
    list(APPEND go_generated ${gopath}/src/stridewell/genproto/${pkg}/${stem}.pb.go
                             ${gopath}/src/stridewell/genproto/${pkg}/${stem}_grpc.pb.go)
    list(APPEND proto_deps ${proto_dir}/${p})
  endforeach()
  string(REGEX REPLACE ",$" "" go_map "${go_map}")
  add_custom_command(
    OUTPUT ${go_generated}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gopath}/src
    COMMAND protobuf::protoc -I ${proto_dir} -I ${Protobuf_INCLUDE_DIRS}
            --plugin=protoc-gen-go=${STRIDEWELL_PROTOC_GEN_GO}
            --plugin=protoc-gen-go-grpc=${STRIDEWELL_PROTOC_GEN_GO_GRPC}
            --go_out=${gopath}/src --go_opt=${go_map}
            --go-grpc_out=${gopath}/src --go-grpc_opt=${go_map} ${go_protos}
    DEPENDS ${proto_deps} protobuf::protoc
    COMMENT "protoc for the Go peer")
  # go build of bench/<dir>/main.go into <exe>, as target <target>.
  function(stridewell_go_program target dir exe comment)
    add_custom_command(
      OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${exe}
      COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS=
              GOPATH=${gopath}:${STRIDEWELL_GOCODE} GOCACHE=${gopath}/cache
              ${STRIDEWELL_GO} build -o ${CMAKE_CURRENT_BINARY_DIR}/${exe}
              ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/main.go
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/main.go ${go_generated}
      WORKING_DIRECTORY ${gopath}
      COMMENT "go build ${comment}")
    add_custom_target(${target} ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${exe})
  endfunction()
  stridewell_go_program(stridewell_go_peer gopeer go_peer "the Go peer")
  stridewell_go_program(stridewell_go_client goclient go_client "the Go client of the load driver")
  # Both builds share one Go cache: one at a time.
  add_dependencies(stridewell_go_client stridewell_go_peer)
  set(STRIDEWELL_GO_PEER ${CMAKE_CURRENT_BINARY_DIR}/go_peer)
  set(STRIDEWELL_GO_CLIENT ${CMAKE_CURRENT_BINARY_DIR}/go_client)
else()
  message(STATUS "Go peer and client not built: go, protoc-gen-go, protoc-gen-go-grpc or Debian's "
                 "grpc-go missing (scripts/bootstrap bench installs them)")
  set(STRIDEWELL_GO_PEER)
  set(STRIDEWELL_GO_CLIENT)
endif()
