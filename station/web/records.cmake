# The records and pool API of the station's web page (no HTTP in it; the web
# server maps its requests onto records_response).

add_library(stationrecordsapi STATIC ${CMAKE_CURRENT_LIST_DIR}/records_api.cpp)
target_include_directories(stationrecordsapi PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(stationrecordsapi PUBLIC stationcore)

add_executable(records_api_tests ${CMAKE_CURRENT_LIST_DIR}/records_api_test.cpp)
target_link_libraries(records_api_tests PRIVATE stationrecordsapi stationtestsupport
  GTest::gtest_main)
gtest_discover_tests(records_api_tests NO_PRETTY_VALUES TEST_PREFIX "web.")

# Again on the run's PostgreSQL server, when station/CMakeLists.txt starts one.
if(TARGET testkit-postgres-fixture AND DEFINED _station_postgres_file)
  gtest_discover_tests(records_api_tests NO_PRETTY_VALUES TEST_PREFIX "pg.web."
    TEST_FILTER "RecordsApiFixture.*:RecordsApi.ADatabaseWithoutTheStationsTablesHasNothingYet"
    PROPERTIES ENVIRONMENT "FT_TEST_POSTGRES=${_station_postgres_file}"
               FIXTURES_REQUIRED station_postgres)
endif()
