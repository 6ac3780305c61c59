# The engine's handlers of the mode, voice, scene, parameters, noise
# reduction, devices and switches, and its event streams; their tests run
# the engine program on the audio core's test backend and call it by gRPC.
# Included by the engine's CMakeLists.txt after the engine program.
set(QM_HANDLERS_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(QuillmereEngine PRIVATE
  ${QM_HANDLERS_DIR}/HandlersVoice.cpp
  ${QM_HANDLERS_DIR}/HandlersDevices.cpp
  ${QM_HANDLERS_DIR}/HandlersEvents.cpp)
target_link_libraries(QuillmereEngine PRIVATE qm_voice_request)

function(qm_engine_rpc_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  qm_add_gtest(${name} LABEL rudadazo
    SOURCES ${T_SOURCES} ${QM_HANDLERS_DIR}/tests/engine_rpc_support.cpp
    LIBS qm_platform gprotos qm_audiocore_testsupport ${T_LIBS}
    TIMEOUT 120)
  target_include_directories(${name} PRIVATE ${QM_HANDLERS_DIR}/tests ${QM_HANDLERS_DIR}/../audiocore/tests)
  target_compile_definitions(${name} PRIVATE
    QM_ENGINE_EXE="$<TARGET_FILE:QuillmereEngine>"
    QM_FAKE_VST_PROXY="$<TARGET_FILE:qm_fake_vst_proxy>"
    QM_LIBRARY_DIR="${QM_LIBRARY_DIR}")
  add_dependencies(${name} QuillmereEngine qm_fake_vst_proxy vst_rovee vst_geq31v)
endfunction()

qm_engine_rpc_test(handlers_voice_test SOURCES ${QM_HANDLERS_DIR}/tests/handlers_voice_test.cpp)
qm_engine_rpc_test(handlers_devices_test SOURCES ${QM_HANDLERS_DIR}/tests/handlers_devices_test.cpp)
qm_engine_rpc_test(event_stream_test SOURCES ${QM_HANDLERS_DIR}/tests/event_stream_test.cpp)
qm_engine_rpc_test(engine_voice_e2e_test SOURCES ${QM_HANDLERS_DIR}/tests/engine_voice_e2e_test.cpp)
