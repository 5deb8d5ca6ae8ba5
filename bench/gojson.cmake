# Go's encoding/json on the completion list page (bench/gojson/main.go), for the decoding
# benchmark's ratio: built whenever Go is installed, from the standard library alone.
find_program(STRIDEWELL_GO go)
if(STRIDEWELL_GO)
  set(go_json_decode ${CMAKE_CURRENT_BINARY_DIR}/go_json_decode)
  add_custom_command(
    OUTPUT ${go_json_decode}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPATH=${CMAKE_CURRENT_BINARY_DIR}/gojson
            GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/gojson/cache ${STRIDEWELL_GO} build -o ${go_json_decode}
            ${CMAKE_CURRENT_SOURCE_DIR}/gojson/main.go
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gojson/main.go
    COMMENT "go build the encoding/json list-page decoder")
  add_custom_target(stridewell_go_json_decode ALL DEPENDS ${go_json_decode})
  add_dependencies(completion_index_bench stridewell_go_json_decode)
  target_compile_definitions(completion_index_bench
                             PRIVATE STRIDEWELL_GO_JSON_DECODE="${go_json_decode}")
else()
  message(STATUS "Go's encoding/json comparison not built: go is not installed")
endif()
