# The gRPC floor servers and the load driver (not Google Benchmark executables).
stridewell_library(stridewell_bench_floor SOURCES floor_server.cc
                   PUBLIC_LIBS stridewell_genproto stridewell_sdk_grpcplugin)
foreach(floor floor_sync_server floor_callback_server floor_queue_server)
  add_executable(${floor} ${floor}.cc)
  target_compile_options(${floor} PRIVATE ${STRIDEWELL_WARNINGS})
  target_link_libraries(${floor} PRIVATE stridewell_bench_floor)
endforeach()

stridewell_library(stridewell_bench_load SOURCES child_process.cc server_target.cc load.cc
                   PUBLIC_LIBS stridewell_devhost stridewell_genproto stridewell_base gRPC::grpc++)
add_executable(load_driver load_driver.cc)
target_compile_options(load_driver PRIVATE ${STRIDEWELL_WARNINGS})
target_link_libraries(load_driver PRIVATE stridewell_bench_load)

# Every Google Benchmark executable counts its heap allocations (bench/alloc_counter.h).
# bench_calls.cc holds the requests the micro-benchmarks share with the load driver.
add_library(stridewell_bench_alloc OBJECT alloc_counter.cc)
target_compile_options(stridewell_bench_alloc PRIVATE ${STRIDEWELL_WARNINGS})
target_include_directories(stridewell_bench_alloc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(stridewell_bench_alloc PUBLIC benchmark::benchmark)
stridewell_library(stridewell_bench_calls SOURCES bench_calls.cc
                   PUBLIC_LIBS stridewell_bench_load stridewell_sdk_backend)
foreach(b ${bench_srcs})
  get_filename_component(stem ${b} NAME_WE)
  target_link_libraries(${stem} PRIVATE stridewell_bench_alloc stridewell_bench_calls)
endforeach()

include(${CMAKE_CURRENT_SOURCE_DIR}/gopeer.cmake)
include(${CMAKE_CURRENT_SOURCE_DIR}/gojson.cmake)

# `make test` runs the load driver briefly against the floors (and the plugin once it is built,
# and the Go peer when Go is there), so the driver and the servers keep building and answering
# correctly.
if(STRIDEWELL_BUILD_TESTS)
  set(smoke_servers --floor-sync $<TARGET_FILE:floor_sync_server>
                    --floor-callback $<TARGET_FILE:floor_callback_server>
                    --floor-queue $<TARGET_FILE:floor_queue_server>)
  set(smoke_plugin)
  if(TARGET stridewell-backend)
    set(smoke_plugin --plugin $<TARGET_FILE:stridewell-backend>)
  endif()
  set(smoke_go_client)
  if(STRIDEWELL_GO_PEER)
    list(APPEND smoke_plugin --go-peer ${STRIDEWELL_GO_PEER})
    set(smoke_go_client --go-client ${STRIDEWELL_GO_CLIENT} --go-client-inflight 8)
  endif()
  add_test(NAME smoke_load_driver_calls
           COMMAND load_driver calls ${smoke_plugin} ${smoke_servers} --rounds 1 --seq-calls 20
                   --warmup-calls 5 --inflight 1,8 --duration-ms 50 --warmup-ms 20
                   ${smoke_go_client} --out -)
  add_test(NAME smoke_load_driver_startup
           COMMAND load_driver startup ${smoke_plugin}
                   --floor-callback $<TARGET_FILE:floor_callback_server> --starts 2 --out -)
  set_tests_properties(smoke_load_driver_calls smoke_load_driver_startup
                       PROPERTIES LABELS bench TIMEOUT 120)
endif()

# The read route through the handshake starts the plugin executable over the host emulator.
if(TARGET completion_read_bench AND TARGET stridewell-backend)
  target_compile_definitions(completion_read_bench PRIVATE
    STRIDEWELL_BACKEND_EXE="$<TARGET_FILE:stridewell-backend>"
    STRIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(completion_read_bench stridewell-backend)
endif()
if(TARGET trace_export_bench AND TARGET stridewell-backend)
  target_compile_definitions(trace_export_bench PRIVATE
    STRIDEWELL_BACKEND_EXE="$<TARGET_FILE:stridewell-backend>"
    STRIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(trace_export_bench stridewell-backend)
endif()

# The completion write soak against the plugin behind the host emulator (`make soak`); `make test`
# runs a short one.
add_executable(completion_soak completion_soak.cc)
target_compile_options(completion_soak PRIVATE ${STRIDEWELL_WARNINGS})
target_compile_definitions(completion_soak PRIVATE STRIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(completion_soak PRIVATE stridewell_plugin stridewell_devhost)
if(STRIDEWELL_BUILD_TESTS AND TARGET stridewell-backend)
  add_test(NAME smoke_completion_soak
           COMMAND completion_soak --plugin $<TARGET_FILE:stridewell-backend> --writes 600
                   --clients 8 --max-seconds 60)
  set_tests_properties(smoke_completion_soak PROPERTIES LABELS bench TIMEOUT 180)
endif()
