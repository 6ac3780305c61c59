# The engine's voice clients: VvcVoice (the AI bridge) and VstServiceVoice
# (the VST host service), test doubles of both libraries, and their tests.
# Included by the engine's CMakeLists.txt after qm_engine_audio.
set(QM_VOICES_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(qm_engine_audio PRIVATE
  ${QM_VOICES_DIR}/RuntimeLibrary.cpp
  ${QM_VOICES_DIR}/VvcVoice.cpp
  ${QM_VOICES_DIR}/VvcVoiceProcess.cpp
  ${QM_VOICES_DIR}/VstServiceVoice.cpp
  ${QM_VOICES_DIR}/VstServiceVoiceProcess.cpp)
target_link_libraries(qm_engine_audio PUBLIC qm_interfaces qm_dsp)

# Libraries load beside the executable: the doubles, the tests and the
# benchmark share one folder of their own.
set(QM_VOICES_TEST_DIR ${QM_TEST_BIN_DIR}/voices)
function(qm_voice_fake target output source)
  add_library(${target} SHARED ${source})
  target_include_directories(${target} PUBLIC ${QM_VOICES_DIR}/tests/fakes)
  target_link_libraries(${target} PUBLIC qm_interfaces PRIVATE Threads::Threads)
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${output}
    LIBRARY_OUTPUT_DIRECTORY ${QM_VOICES_TEST_DIR})
endfunction()
qm_voice_fake(qm_fake_conv_bridge ConvBridge ${QM_VOICES_DIR}/tests/fakes/FakeConvBridge.cpp)
qm_voice_fake(qm_fake_vst_proxy QuillmereVstProxy ${QM_VOICES_DIR}/tests/fakes/FakeVstProxy.cpp)

# A type-3 chunk of 3 blocks beside the tests.
file(MAKE_DIRECTORY ${QM_VOICES_TEST_DIR})
file(WRITE ${QM_VOICES_TEST_DIR}/ai_config.json "{ \"qrtvc\": { \"chunk_num\": 3 } }\n")

# Logs of the tests stay in the build tree.
set(QM_VOICES_TEST_ENV_DIR ${CMAKE_CURRENT_BINARY_DIR}/voices-test-env)
file(MAKE_DIRECTORY ${QM_VOICES_TEST_ENV_DIR}/tmp ${QM_VOICES_TEST_ENV_DIR}/local)
set(QM_VOICES_TEST_VARS TMPDIR=${QM_VOICES_TEST_ENV_DIR}/tmp LOCALAPPDATA=${QM_VOICES_TEST_ENV_DIR}/local)

function(qm_voice_test name)
  cmake_parse_arguments(V "" "DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT V_DIR)
    set(V_DIR ${QM_VOICES_TEST_DIR})
  endif()
  qm_add_gtest(${name} LABEL rudadazo
    SOURCES ${V_SOURCES} ${QM_VOICES_DIR}/tests/noise_test_support.cpp
    LIBS qm_engine_audio testkit ${V_LIBS}
    ENV ${QM_VOICES_TEST_VARS})
  qm_private_headers(${name} qm_engine_audio)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${V_DIR})
endfunction()

qm_voice_test(vvc_voice_test
  SOURCES ${QM_VOICES_DIR}/tests/vvc_voice_test.cpp ${QM_VOICES_DIR}/tests/voice_test_support.cpp
  LIBS qm_fake_conv_bridge)
qm_voice_test(vst_service_voice_test
  SOURCES ${QM_VOICES_DIR}/tests/vst_service_voice_test.cpp ${QM_VOICES_DIR}/tests/voice_test_support.cpp
  LIBS qm_fake_vst_proxy)
# Its own binary: it replaces the global allocator and the mutex lock.
qm_voice_test(voice_realtime_test
  SOURCES ${QM_VOICES_DIR}/tests/voice_realtime_test.cpp ${QM_VOICES_DIR}/tests/voice_test_support.cpp
  LIBS qm_fake_conv_bridge qm_fake_vst_proxy qm_engine_sound qm_audiocore_testsupport ${CMAKE_DL_LIBS})
target_include_directories(voice_realtime_test PRIVATE ${QM_VOICES_DIR}/../audiocore/tests)
# A folder without the bridge library, until the test copies it in.
qm_voice_test(vvc_no_bridge_test
  DIR ${QM_TEST_BIN_DIR}/voices-no-bridge
  SOURCES ${QM_VOICES_DIR}/tests/vvc_no_bridge_test.cpp)
target_compile_definitions(vvc_no_bridge_test PRIVATE QM_FAKE_CONV_BRIDGE="$<TARGET_FILE:qm_fake_conv_bridge>")
add_dependencies(vvc_no_bridge_test qm_fake_conv_bridge)

qm_add_gtest(interface_layout_test LABEL rudadazo
  SOURCES ${QM_VOICES_DIR}/tests/interface_layout_test.cpp
  LIBS qm_interfaces)

# The players' base on the audio core's scripted backend, with the proxy
# double and the library folder's plug-ins.
qm_voice_test(sound_test
  SOURCES ${QM_VOICES_DIR}/tests/sound_test.cpp
  LIBS qm_engine_sound qm_fake_vst_proxy qm_audiocore_testsupport)
target_include_directories(sound_test PRIVATE ${QM_VOICES_DIR}/../audiocore/tests)
target_compile_definitions(sound_test PRIVATE QM_LIBRARY_DIR="${QM_LIBRARY_DIR}")
add_dependencies(sound_test vst_rovee)
