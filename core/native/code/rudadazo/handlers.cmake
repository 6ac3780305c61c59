# The engine's AI, soundboard, effect, file and recorder handlers, and their
# tests. Included by the engine's CMakeLists.txt after the players and the
# real-time chain.
set(QM_HANDLERS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(QuillmereEngine PRIVATE
  ${QM_HANDLERS_DIR}/HandlerRecords.cpp
  ${QM_HANDLERS_DIR}/HandlersAi.cpp
  ${QM_HANDLERS_DIR}/HandlersFile.cpp
  ${QM_HANDLERS_DIR}/HandlersSoundBoard.cpp)
target_link_libraries(QuillmereEngine PRIVATE qm_voice_request)

# The byte forms, in this process.
qm_add_gtest(engine_handler_records_test LABEL rudadazo
  SOURCES ${QM_HANDLERS_DIR}/tests/handler_records_test.cpp ${QM_HANDLERS_DIR}/HandlerRecords.cpp
  LIBS qm_engine_chain gprotos testkit)
qm_private_headers(engine_handler_records_test qm_engine_chain)

# gRPC against the built engine on the scripted backend; the AI handlers
# against a copy of the engine with the bridge double beside it.
qm_add_gtest(engine_handlers_test LABEL rudadazo
  SOURCES ${QM_HANDLERS_DIR}/tests/engine_rpc_support.cpp
          ${QM_HANDLERS_DIR}/tests/handlers_file_test.cpp
          ${QM_HANDLERS_DIR}/tests/handlers_soundboard_test.cpp
          ${QM_HANDLERS_DIR}/tests/handlers_ai_test.cpp
  LIBS qm_platform gprotos qm_audiocore_testsupport testkit
  TIMEOUT 120)
target_include_directories(engine_handlers_test PRIVATE ${QM_HANDLERS_DIR}/../audiocore/tests)
target_compile_definitions(engine_handlers_test PRIVATE
  QM_ENGINE_EXE="$<TARGET_FILE:QuillmereEngine>"
  QM_FAKE_CONV_BRIDGE="$<TARGET_FILE:qm_fake_conv_bridge>")
add_dependencies(engine_handlers_test QuillmereEngine qm_fake_conv_bridge)
