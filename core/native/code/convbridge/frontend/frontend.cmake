# Front end of the streaming voice converter: log-mel spectrogram, content
# model runner, GTCRN denoiser. Included by the bridge's CMakeLists.txt, so
# CMAKE_CURRENT_SOURCE_DIR is the bridge's folder here.
set(QM_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR}/frontend)

find_package(Eigen3 3.3 REQUIRED NO_MODULE)
# pocketfft, header-only, as Debian's python3-pythran ships it.
find_path(QM_POCKETFFT_ROOT pythran/pythonic/numpy/fft/pocketfft.hpp
          HINTS /usr/lib/python3/dist-packages
          DOC "Folder holding pythran/pythonic/numpy/fft/pocketfft.hpp (python3-pythran)")
if(NOT QM_POCKETFFT_ROOT)
  message(FATAL_ERROR "pocketfft.hpp not found: install python3-pythran")
endif()

add_library(qm_convfrontend STATIC
  ${QM_FRONTEND_DIR}/MelSpectrogram.cpp
  ${QM_FRONTEND_DIR}/ContentModelRunner.cpp
  ${QM_FRONTEND_DIR}/GtcrnDenoiser.cpp)
qm_public_headers(qm_convfrontend
  frontend/ContentModelRunner.h frontend/GtcrnDenoiser.h frontend/MelSpectrogram.h)
target_link_libraries(qm_convfrontend PUBLIC qm_convbase Eigen3::Eigen)
target_include_directories(qm_convfrontend SYSTEM PRIVATE ${QM_POCKETFFT_ROOT})

# Synthetic models and reference data of the tests and the benchmark.
set(QM_FRONTEND_TEST_MODELS ${QM_TEST_BIN_DIR}/frontend_models CACHE INTERNAL
    "Synthetic models of the front end")
set(QM_FRONTEND_MODEL_FILES
  content.onnx content_big_context.onnx content_small_state.onnx content_three_outputs.onnx
  gtcrn_identity.onnx gtcrn_short_enh.onnx gtcrn_probe.onnx gtcrn_silent.onnx mel_bank_640_80.f32)
list(TRANSFORM QM_FRONTEND_MODEL_FILES PREPEND ${QM_FRONTEND_TEST_MODELS}/)
add_custom_command(
  OUTPUT ${QM_FRONTEND_MODEL_FILES}
  COMMAND ${QM_SYSTEM_PYTHON} ${QM_MAKE_MODELS} frontend ${QM_FRONTEND_TEST_MODELS}
  DEPENDS ${QM_MAKE_MODELS}
  COMMENT "Writing the front end's test models")
add_custom_target(qm_convfrontend_test_models DEPENDS ${QM_FRONTEND_MODEL_FILES})

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qm_add_gtest(convfrontend_tests LABEL convbridge
    SOURCES ${QM_FRONTEND_DIR}/tests/mel_test.cpp
            ${QM_FRONTEND_DIR}/tests/content_runner_test.cpp
            ${QM_FRONTEND_DIR}/tests/gtcrn_test.cpp
    LIBS qm_convfrontend testkit)
  qm_private_headers(convfrontend_tests qm_convfrontend)
  add_dependencies(convfrontend_tests qm_convfrontend_test_models)
  target_compile_definitions(convfrontend_tests PRIVATE
    QM_FRONTEND_MODELS_DIR="${QM_FRONTEND_TEST_MODELS}")
endif()
