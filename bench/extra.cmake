# The gRPC floor servers and the load driver (not Google Benchmark executables).
stridewell_library(stridewell_bench_floor SOURCES floor_server.cc PUBLIC_LIBS stridewell_genproto)
foreach(floor floor_sync_server floor_callback_server)
  add_executable(${floor} ${floor}.cc)
  target_compile_options(${floor} PRIVATE ${STRIDEWELL_WARNINGS})
  target_link_libraries(${floor} PRIVATE stridewell_bench_floor)
endforeach()

stridewell_library(stridewell_bench_load SOURCES child_process.cc server_target.cc load.cc
                   PUBLIC_LIBS stridewell_genproto stridewell_base gRPC::grpc++)
add_executable(load_driver load_driver.cc)
target_compile_options(load_driver PRIVATE ${STRIDEWELL_WARNINGS})
target_link_libraries(load_driver PRIVATE stridewell_bench_load)
