# Streaming voice converter: content, pitch and voice models per chunk.
# Included by the bridge's CMakeLists.txt after the front end, so
# CMAKE_CURRENT_SOURCE_DIR is the bridge's folder here.
set(QM_QRTVC_DIR ${CMAKE_CURRENT_SOURCE_DIR}/qrtvc)

add_library(qm_qrtvc STATIC
  ${QM_QRTVC_DIR}/QrtvcAcousticModel.cpp
  ${QM_QRTVC_DIR}/QrtvcEngine.cpp)
qm_public_headers(qm_qrtvc qrtvc/QrtvcAcousticModel.h qrtvc/QrtvcEngine.h)
target_link_libraries(qm_qrtvc PUBLIC qm_convfrontend)
# Part of the bridge: it sees the bridge's own headers.
qm_private_headers(qm_qrtvc qm_convbase)
qm_private_headers(qm_qrtvc qm_convfrontend)

# Synthetic voice models of the tests and the benchmark (the script's
# "qrtvc" kind).
set(QM_QRTVC_TEST_MODELS ${QM_TEST_BIN_DIR}/qrtvc_models CACHE INTERNAL
    "Synthetic models of the streaming voice converter")
set(QM_QRTVC_MODEL_FILES
  vocoder.onnx vocoder.json vocoder_stateless.onnx vocoder_wide_state.onnx pitch_short.onnx)
list(TRANSFORM QM_QRTVC_MODEL_FILES PREPEND ${QM_QRTVC_TEST_MODELS}/)
add_custom_command(
  OUTPUT ${QM_QRTVC_MODEL_FILES}
  COMMAND ${QM_SYSTEM_PYTHON} ${QM_MAKE_MODELS} qrtvc ${QM_QRTVC_TEST_MODELS}
  DEPENDS ${QM_MAKE_MODELS}
  COMMENT "Writing the voice converter's test models")
add_custom_target(qm_qrtvc_test_models DEPENDS ${QM_QRTVC_MODEL_FILES})

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  qm_add_gtest(qrtvc_tests LABEL convbridge
    SOURCES ${QM_QRTVC_DIR}/tests/qrtvc_engine_test.cpp
    LIBS qm_qrtvc testkit)
  add_dependencies(qrtvc_tests qm_qrtvc_test_models qm_convfrontend_test_models qm_convbase_files)
  target_include_directories(qrtvc_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  qm_private_headers(qrtvc_tests qm_qrtvc)
  qm_private_headers(qrtvc_tests qm_convbase)
  target_compile_definitions(qrtvc_tests PRIVATE
    QM_QRTVC_MODELS_DIR="${QM_QRTVC_TEST_MODELS}"
    QM_FRONTEND_MODELS_DIR="${QM_FRONTEND_TEST_MODELS}"
    QM_RUNTIME_DIR="${QM_RUNTIME_DIR}")
endif()

# The pitch model's tests use pitch_short.onnx from the same models.
if(TARGET convbase_tests)
  add_dependencies(convbase_tests qm_qrtvc_test_models)
  target_compile_definitions(convbase_tests PRIVATE QM_QRTVC_MODELS_DIR="${QM_QRTVC_TEST_MODELS}")
endif()
