# Links gRPC, protobuf, c-ares and the abseil libraries from their static archives (Debian ships
# both forms) instead of about fifty shared libraries. Before the handshake line the executable
# otherwise spends most of its start-up in the dynamic loader, resolving these libraries'
# symbols. Only the imported targets whose archive sits beside the shared library change.
get_property(_stridewell_imported DIRECTORY PROPERTY IMPORTED_TARGETS)
set(_stridewell_static_pattern
    "^(gRPC::(grpc\\+\\+_reflection|grpc\\+\\+|grpc|gpr|upb|address_sorting)|absl::.+|protobuf::libprotobuf|c-ares::cares)$")
foreach(target IN LISTS _stridewell_imported)
  if(NOT target MATCHES "${_stridewell_static_pattern}")
    continue()
  endif()
  foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_NONE IMPORTED_LOCATION_RELEASE
               IMPORTED_LOCATION_RELWITHDEBINFO)
    get_target_property(location ${target} ${prop})
    if(NOT location)
      continue()
    endif()
    string(REGEX REPLACE "\\.so(\\.[0-9.]+)?$" ".a" archive "${location}")
    if(NOT archive STREQUAL location AND EXISTS "${archive}")
      set_target_properties(${target} PROPERTIES ${prop} "${archive}")
    endif()
  endforeach()
endforeach()
