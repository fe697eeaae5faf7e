# The Firebird test database helper, for the firebird, sync, outbound and e2e tests.
find_path(FBTEST_FBCLIENT_INCLUDE_DIR firebird/Interface.h REQUIRED)
find_library(FBTEST_FBCLIENT_LIBRARY fbclient REQUIRED)
add_library(brisvane_testsupport_fb STATIC ${CMAKE_CURRENT_LIST_DIR}/fbtest.cpp)
target_include_directories(brisvane_testsupport_fb PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_include_directories(brisvane_testsupport_fb SYSTEM PRIVATE ${FBTEST_FBCLIENT_INCLUDE_DIR})
target_link_libraries(brisvane_testsupport_fb
  PUBLIC brisvane_settings brisvane_core GTest::gtest
  PRIVATE ${FBTEST_FBCLIENT_LIBRARY})
