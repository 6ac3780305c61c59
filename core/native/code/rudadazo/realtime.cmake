# The real-time chain: RealtimeChanger (system, devices, record thread, the
# mixer-thread callbacks, the feed limiter, voice and scene operations), a
# test double of libMicClient.so and the chain's tests. Included by the
# engine's CMakeLists.txt after voices.cmake and the engine program.
set(QM_REALTIME_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(qm_engine_chain STATIC
  ${QM_REALTIME_DIR}/RealtimeChanger.cpp
  ${QM_REALTIME_DIR}/RealtimeMixer.cpp
  ${QM_REALTIME_DIR}/RealtimeVoice.cpp)
qm_public_headers(qm_engine_chain NO_PREFIX RealtimeChanger.h AudioDeviceInfo.h FeedLimiter.h)
target_link_libraries(qm_engine_chain
  PUBLIC qm_engine_sound qm_engine_players qm_platform
  PRIVATE qm_micclient_name Threads::Threads)
target_link_libraries(QuillmereEngine PRIVATE qm_engine_chain)

# Beside the other doubles: the chain loads "MicClient.dll" from its
# executable's folder.
qm_voice_fake(qm_fake_mic_client MicClient ${QM_REALTIME_DIR}/tests/fakes/FakeMicClient.cpp)

function(qm_realtime_test name)
  cmake_parse_arguments(R "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT R_TIMEOUT)
    set(R_TIMEOUT 120)
  endif()
  qm_add_gtest(${name} LABEL rudadazo
    SOURCES ${R_SOURCES} ${QM_REALTIME_DIR}/tests/realtime_test_support.cpp
    LIBS qm_engine_chain qm_fake_mic_client qm_audiocore_testsupport ${R_LIBS}
    TIMEOUT ${R_TIMEOUT}
    ENV ${QM_VOICES_TEST_VARS})
  qm_private_headers(${name} qm_engine_chain qm_engine_sound qm_engine_audio)
  target_include_directories(${name} PRIVATE ${QM_REALTIME_DIR}/../audiocore/tests ${QM_REALTIME_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QM_LIBRARY_DIR="${QM_LIBRARY_DIR}"
    QM_TEST_SOUND_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tools/test-sound-server.sh")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_VOICES_TEST_DIR})
  add_dependencies(${name} vst_rovee vst_geq31v)
endfunction()

# On the scripted backend, and without any sound server.
qm_realtime_test(realtime_chain_test SOURCES ${QM_REALTIME_DIR}/tests/realtime_chain_test.cpp LIBS qm_fake_conv_bridge
  TIMEOUT 180)
# The mixer side under the allocation and lock hooks (its own binary: the
# hooks replace the allocator).
qm_realtime_test(realtime_alloc_test SOURCES ${QM_REALTIME_DIR}/tests/realtime_alloc_test.cpp LIBS testkit_alloc)
# On a private sound server that each test process starts and stops.
qm_realtime_test(realtime_pulse_test SOURCES ${QM_REALTIME_DIR}/tests/realtime_pulse_test.cpp TIMEOUT 120)

# End to end with the virtual microphone: the driver host on a private sound
# server and the real libMicClient.so beside the test, as beside the engine.
set(QM_VMIC_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR}/vmic-e2e)
qm_add_gtest(realtime_vmic_e2e_test LABEL rudadazo e2e WHOLE TIMEOUT 120
  SOURCES ${QM_REALTIME_DIR}/tests/realtime_vmic_e2e_test.cpp ${QM_REALTIME_DIR}/tests/realtime_test_support.cpp
  LIBS qm_engine_chain qm_audiocore_testsupport qm_vmic_driver
  ENV ${QM_VOICES_TEST_VARS})
qm_private_headers(realtime_vmic_e2e_test qm_engine_chain qm_engine_sound qm_engine_audio)
target_include_directories(realtime_vmic_e2e_test PRIVATE ${QM_REALTIME_DIR}/../audiocore/tests ${QM_REALTIME_DIR}/tests)
target_compile_definitions(realtime_vmic_e2e_test PRIVATE QM_LIBRARY_DIR="${QM_LIBRARY_DIR}"
  QM_TEST_SOUND_SERVER_SCRIPT="${CMAKE_SOURCE_DIR}/tools/test-sound-server.sh"
  QM_VIRTUALMIC_EXE="$<TARGET_FILE:QuillmereVirtualMic>")
set_target_properties(realtime_vmic_e2e_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_VMIC_E2E_DIR})
add_custom_command(TARGET realtime_vmic_e2e_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:MicClient> ${QM_VMIC_E2E_DIR}/$<TARGET_FILE_NAME:MicClient>)
add_dependencies(realtime_vmic_e2e_test MicClient QuillmereVirtualMic vst_rovee vst_geq31v)
