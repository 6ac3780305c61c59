# Tests of libConvBridge.so. Included by bridge.cmake.
set(QM_BRIDGE_TESTS_DIR ${QM_BRIDGE_DIR}/tests)
# ConvRuntime's synthetic models (written by its tests' target
# qm_convruntime_test_models) and the streaming engine's.
set(QM_BRIDGE_SVCRT_MODELS ${QM_TEST_BIN_DIR}/convruntime_models)

# The streaming engine's content model beside the test binaries, where the
# bridge looks for it (model_v5.onnx is put there by ConvRuntime's tests).
add_custom_command(
  OUTPUT ${QM_TEST_BIN_DIR}/content.onnx
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QM_FRONTEND_TEST_MODELS}/content.onnx ${QM_TEST_BIN_DIR}/content.onnx
  DEPENDS ${QM_FRONTEND_TEST_MODELS}/content.onnx)
add_custom_target(qm_convbridge_test_files DEPENDS ${QM_TEST_BIN_DIR}/content.onnx)
add_dependencies(qm_convbridge_test_files qm_convfrontend_test_models qm_qrtvc_test_models
                 qm_convruntime_test_models)

# A stand-in outside library, copied beside a copy of the bridge by the
# tests, and a decoy of the same name on the loader's search path.
foreach(kind b2 decoy)
  add_library(qm_test_${kind} SHARED ${QM_BRIDGE_TESTS_DIR}/TestB2.cpp)
  set_target_properties(qm_test_${kind} PROPERTIES OUTPUT_NAME b2
    LIBRARY_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR}/convbridge_${kind})
  target_link_libraries(qm_test_${kind} PRIVATE qm_platform)
  qm_private_headers(qm_test_${kind} qm_convbridge_core)
endforeach()

add_executable(qm_convbridge_probe ${QM_BRIDGE_TESTS_DIR}/ConfigProbe.cpp)
set_target_properties(qm_convbridge_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QM_TEST_BIN_DIR}/convbridge_probe)
target_link_libraries(qm_convbridge_probe PRIVATE qm_interfaces ${CMAKE_DL_LIBS})

set(QM_BRIDGE_TEST_DEFS
  QM_BRIDGE_LIBRARY="$<TARGET_FILE:ConvBridge>"
  QM_CONVRUNTIME_LIBRARY="$<TARGET_FILE:ConvRuntime>"
  QM_SVCRT_MODELS_DIR="${QM_BRIDGE_SVCRT_MODELS}"
  QM_QRTVC_MODELS_DIR="${QM_QRTVC_TEST_MODELS}"
  QM_TEST_B2="$<TARGET_FILE:qm_test_b2>"
  QM_DECOY_B2="$<TARGET_FILE:qm_test_decoy>"
  QM_CONFIG_PROBE="$<TARGET_FILE:qm_convbridge_probe>"
  QM_ORT_LIBRARY="${QM_RUNTIME_DIR}/libonnxruntime.so"
  QM_SILENT_GTCRN="${QM_FRONTEND_TEST_MODELS}/gtcrn_silent.onnx")

# Through CreateConvBridge, loaded with dlopen as the engine loads it.
qm_add_gtest(convbridge_tests LABEL convbridge
  SOURCES ${QM_BRIDGE_TESTS_DIR}/interface_test.cpp ${QM_BRIDGE_TESTS_DIR}/core_test.cpp
          ${QM_BRIDGE_TESTS_DIR}/config_test.cpp ${QM_BRIDGE_TESTS_DIR}/BridgeTestSupport.cpp
  LIBS qm_interfaces testkit ${CMAKE_DL_LIBS}
  TIMEOUT 300
  ENV LD_LIBRARY_PATH=${QM_TEST_BIN_DIR}/convbridge_decoy)
add_dependencies(convbridge_tests ConvBridge ConvRuntime qm_test_b2 qm_test_decoy qm_convbridge_probe
                 qm_convbridge_test_files qm_convbase_files)
target_compile_definitions(convbridge_tests PRIVATE ${QM_BRIDGE_TEST_DEFS})

# The backends on their own, from the library's code.
qm_add_gtest(convbridge_backend_tests LABEL convbridge
  SOURCES ${QM_BRIDGE_TESTS_DIR}/backends_test.cpp ${QM_BRIDGE_TESTS_DIR}/BridgeTestSupport.cpp
  LIBS qm_convbridge_core qm_interfaces testkit
  TIMEOUT 300)
add_dependencies(convbridge_backend_tests ConvBridge qm_convbridge_test_files qm_convbase_files)
qm_private_headers(convbridge_backend_tests qm_convbridge_core)
target_compile_definitions(convbridge_backend_tests PRIVATE ${QM_BRIDGE_TEST_DEFS})
