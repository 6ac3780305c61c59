# The engine's handlers (mode, voice, scene, parameters, noise reduction,
# devices and switches, event streams; AI, soundboard, effects, file and
# recorder) and their tests, which run the engine program on the audio
# core's test backend and call it by gRPC. Included by the engine's
# CMakeLists.txt after the players and the real-time chain.
set(QM_HANDLERS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(QuillmereEngine PRIVATE
  ${QM_HANDLERS_DIR}/HandlerRecords.cpp
  ${QM_HANDLERS_DIR}/HandlersAi.cpp
  ${QM_HANDLERS_DIR}/HandlersDevices.cpp
  ${QM_HANDLERS_DIR}/HandlersEvents.cpp
  ${QM_HANDLERS_DIR}/HandlersFile.cpp
  ${QM_HANDLERS_DIR}/HandlersSoundBoard.cpp
  ${QM_HANDLERS_DIR}/HandlersVoice.cpp)
target_link_libraries(QuillmereEngine PRIVATE qm_voice_request)

# The byte forms, in this process.
qm_add_gtest(engine_handler_records_test LABEL rudadazo
  SOURCES ${QM_HANDLERS_DIR}/tests/handler_records_test.cpp ${QM_HANDLERS_DIR}/HandlerRecords.cpp
  LIBS qm_engine_chain gprotos testkit)
qm_private_headers(engine_handler_records_test qm_engine_chain)

# gRPC against the built engine on the scripted backend; the AI handlers
# against a copy of the engine with the bridge double beside it.
qm_engine_rpc_test(engine_handlers_test
  SOURCES ${QM_HANDLERS_DIR}/tests/handlers_file_test.cpp
          ${QM_HANDLERS_DIR}/tests/handlers_soundboard_test.cpp
          ${QM_HANDLERS_DIR}/tests/handlers_ai_test.cpp)
target_compile_definitions(engine_handlers_test PRIVATE
  QM_FAKE_CONV_BRIDGE="$<TARGET_FILE:qm_fake_conv_bridge>")
add_dependencies(engine_handlers_test qm_fake_conv_bridge)

qm_engine_rpc_test(handlers_voice_test SOURCES ${QM_HANDLERS_DIR}/tests/handlers_voice_test.cpp)
qm_engine_rpc_test(handlers_devices_test SOURCES ${QM_HANDLERS_DIR}/tests/handlers_devices_test.cpp)
qm_engine_rpc_test(event_stream_test SOURCES ${QM_HANDLERS_DIR}/tests/event_stream_test.cpp)
qm_engine_rpc_test(engine_voice_e2e_test SOURCES ${QM_HANDLERS_DIR}/tests/engine_voice_e2e_test.cpp)
