# Read queries, statement descriptions and hybrid search: on an engine's SQL
# side, and the engine's entry points over them.
qv_library(qv_sql_read
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/query_json.cc
    ${CMAKE_CURRENT_LIST_DIR}/read_query.cc
    ${CMAKE_CURRENT_LIST_DIR}/read_query_connection.cc
    ${CMAKE_CURRENT_LIST_DIR}/read_query_engine.cc
    ${CMAKE_CURRENT_LIST_DIR}/search.cc
    ${CMAKE_CURRENT_LIST_DIR}/search_request.cc
    ${CMAKE_CURRENT_LIST_DIR}/search_sql.cc
    ${CMAKE_CURRENT_LIST_DIR}/statement_description.cc
    ${CMAKE_CURRENT_LIST_DIR}/text_table.cc
  DEPS qv_engine qv_sql qv_values qv_api qv_platform qv_util)
