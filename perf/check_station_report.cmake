# cmake -DREPORT=FILE -DUNITS="1;2" -P check_station_report.cmake: fails unless
# the station load benchmark's JSON report at FILE has each ratio keyed by
# every unit count with a number, and every unit count's figures over rounds
# (min, median, max; the station's service time may be null: not reported).
if(NOT EXISTS "${REPORT}")
  message(FATAL_ERROR "station report ${REPORT}: no such file")
endif()
file(READ "${REPORT}" report)
foreach(key benchmark build_type load_average)
  string(JSON value ERROR_VARIABLE missing GET "${report}" ${key})
  if(missing)
    message(FATAL_ERROR "station report ${REPORT}: no \"${key}\": ${missing}")
  endif()
endforeach()
foreach(ratio p99_reply_ms cpu_us_per_request requests_per_second_over_one_unit)
  foreach(units IN LISTS UNITS)
    string(JSON type ERROR_VARIABLE missing TYPE "${report}" ratios ${ratio} ${units})
    if(missing OR NOT type STREQUAL "NUMBER")
      message(FATAL_ERROR
        "station report ${REPORT}: ratios.${ratio}.\"${units}\" is not a number (${type}${missing})")
    endif()
  endforeach()
endforeach()
foreach(units IN LISTS UNITS)
  foreach(figure reply_p50_ms reply_p99_ms reply_max_ms requests_per_second cpu_us_per_request
          station_busy_share service_time_p99_us)
    foreach(part min median max)
      string(JSON type ERROR_VARIABLE missing TYPE "${report}" figures units ${units} ${figure})
      if(NOT missing AND type STREQUAL "NULL" AND figure MATCHES "^service_time_")
        break()  # a station that does not report its service time
      endif()
      string(JSON type ERROR_VARIABLE missing TYPE "${report}" figures units ${units} ${figure} ${part})
      if(missing OR NOT type STREQUAL "NUMBER")
        message(FATAL_ERROR "station report ${REPORT}: figures.units.\"${units}\".${figure}.${part} "
                            "is not a number (${type}${missing})")
      endif()
    endforeach()
  endforeach()
endforeach()
message(STATUS "station report ${REPORT}: every ratio and figure for units ${UNITS}")
