# libConvBridge.so: the AI bridge the engine loads (CreateConvBridge and
# IConvBridge64 of interfaces/ConvBridge.h) over the voice-changer core and
# its backends (none, the streaming engine, ConvRuntime, an outside libb2.so
# beside the library). Included by the bridge's CMakeLists.txt after the
# streaming engine, so CMAKE_CURRENT_SOURCE_DIR is the bridge's folder here.
set(QM_BRIDGE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/bridge)

# The core and its backends: linked into the library, the benchmark and the
# backends' own tests.
add_library(qm_convbridge_core STATIC
  ${QM_BRIDGE_DIR}/Backends.cpp
  ${QM_BRIDGE_DIR}/VoiceChanger.cpp)
qm_public_headers(qm_convbridge_core
  bridge/Backends.h bridge/Print.h bridge/VCInterface.h bridge/VoiceChanger.h)
target_link_libraries(qm_convbridge_core PUBLIC qm_qrtvc ConvRuntime ${CMAKE_DL_LIBS})
qm_private_headers(qm_convbridge_core qm_convbase qm_convfrontend qm_qrtvc)

add_library(ConvBridge SHARED ${QM_BRIDGE_DIR}/ConvBridge64.cpp)
target_link_libraries(ConvBridge PRIVATE qm_convbridge_core qm_interfaces)
set_target_properties(ConvBridge PROPERTIES LINK_DEPENDS ${QM_BRIDGE_DIR}/convbridge.map)
# Only CreateConvBridge leaves the library, plus the FFTW planner lock that
# every library of the process shares.
target_link_options(ConvBridge PRIVATE -Wl,--version-script=${QM_BRIDGE_DIR}/convbridge.map -Wl,--as-needed)
if(NOT QM_SANITIZE)
  target_link_options(ConvBridge PRIVATE -Wl,--no-undefined)
endif()

if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
  include(${QM_BRIDGE_DIR}/tests/tests.cmake)
endif()
