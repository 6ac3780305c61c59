# Engine noise reduction: NoiseReductionManager with its noise profiles, the
# legacy suppressor wrapper over webrtc-audio-processing 0.3, and their tests.
# Included by the engine's CMakeLists.txt.
find_package(nlohmann_json 3.11 REQUIRED)
# 0.3's static library holds the legacy WebRtcNs_* suppressor (no header).
find_library(QM_WEBRTC_AP03_ARCHIVE NAMES libwebrtc_audio_processing.a REQUIRED)

set(QM_NOISE_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(qm_noise STATIC
  ${QM_NOISE_DIR}/NoiseReductionManager.cpp
  ${QM_NOISE_DIR}/webrtc/WebRtcReduction_v1.cpp)
qm_public_headers(qm_noise NO_PREFIX NoiseReductionManager.h webrtc/WebRtcReduction_v1.h)
target_link_libraries(qm_noise
  PUBLIC voxclean deepfilter qm_dsp qm_common nlohmann_json::nlohmann_json
  PRIVATE qm_platform ${QM_WEBRTC_AP03_ARCHIVE} Threads::Threads)

# Logs of the tests stay in the build tree.
set(QM_NOISE_TEST_ENV ${CMAKE_CURRENT_BINARY_DIR}/noise-test-env)
file(MAKE_DIRECTORY ${QM_NOISE_TEST_ENV}/tmp ${QM_NOISE_TEST_ENV}/local)
set(QM_NOISE_TEST_VARS TMPDIR=${QM_NOISE_TEST_ENV}/tmp LOCALAPPDATA=${QM_NOISE_TEST_ENV}/local)

qm_add_gtest(noise_manager_test LABEL rudadazo
  SOURCES ${QM_NOISE_DIR}/tests/noise_manager_test.cpp ${QM_NOISE_DIR}/tests/noise_test_support.cpp
  LIBS qm_noise qm_signal_probe testkit
  ENV ${QM_NOISE_TEST_VARS})
# The model archive beside the test, as beside the engine.
add_dependencies(noise_manager_test deepfilter_model)
add_custom_command(TARGET noise_manager_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${QM_RUNTIME_DIR}/DeepFilterNet3_onnx.tar.gz ${QM_TEST_BIN_DIR}/DeepFilterNet3_onnx.tar.gz)

# Process on the audio thread: allocation and lock hooks, DeepFilterNet
# watched through its C interface, and the audio system's mixer.
qm_add_gtest(noise_realtime_test LABEL rudadazo
  SOURCES ${QM_NOISE_DIR}/tests/noise_realtime_test.cpp ${QM_NOISE_DIR}/tests/noise_test_support.cpp
  LIBS qm_noise qm_signal_probe qm_audiocore_testsupport testkit_alloc ${CMAKE_DL_LIBS}
  ENV ${QM_NOISE_TEST_VARS})
target_include_directories(noise_realtime_test PRIVATE ${QM_NOISE_DIR}/../audiocore/tests)
add_dependencies(noise_realtime_test deepfilter_model)
add_custom_command(TARGET noise_realtime_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          ${QM_RUNTIME_DIR}/DeepFilterNet3_onnx.tar.gz ${QM_TEST_BIN_DIR}/DeepFilterNet3_onnx.tar.gz)

# A folder without the model: the working folder is the fallback.
qm_add_gtest(noise_model_path_test LABEL rudadazo
  SOURCES ${QM_NOISE_DIR}/tests/noise_model_path_test.cpp ${QM_NOISE_DIR}/tests/noise_test_support.cpp
  LIBS qm_noise testkit
  ENV ${QM_NOISE_TEST_VARS})
add_dependencies(noise_model_path_test deepfilter_model)
set_target_properties(noise_model_path_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR}/noise-no-model)
target_compile_definitions(noise_model_path_test PRIVATE
  QM_DF_MODEL="${QM_RUNTIME_DIR}/DeepFilterNet3_onnx.tar.gz")
