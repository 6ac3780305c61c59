# The install tree: the layout of the build tree's bin/ under the prefix, so
# that each program finds its libraries (RPATH $ORIGIN) and the files beside
# it from wherever the tree is installed or moved.
#   <prefix>/                     the engine launcher (in the shell's place)
#   <prefix>/core/runtime/        the engine, the driver host, pitchscan, our
#                                 shared libraries, ONNX Runtime and the model
#                                 and key files read from the program's folder
#   <prefix>/resources/library/   plug-ins (vst/)
#   <prefix>/resources/ai/        AI resources
# Included by the top-level CMakeLists.txt after the components. Names only
# what was built, so a build limited by QM_ONLY installs its part.
# Benchmarks and tests stay in the build tree.

set(QM_INSTALL_RUNTIME core/runtime)
set(QM_INSTALL_LIBRARY resources/library)
set(QM_INSTALL_AI resources/ai)

# Programs and shared libraries of the runtime folder.
foreach(target
    QuillmereEngine
    QuillmereVirtualMic
    pitchscan
    deepfilter
    voxclean
    ConvRuntime
    ConvBridge
    MicClient
    QuillmereVstProxy)
  if(TARGET ${target})
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${target}
      RUNTIME DESTINATION ${QM_INSTALL_RUNTIME}
      LIBRARY DESTINATION ${QM_INSTALL_RUNTIME})
  endif()
endforeach()

# The VST host service, in x86/ beside the proxy that starts it.
if(TARGET OrveVstSvc)
  set_target_properties(OrveVstSvc PROPERTIES INSTALL_RPATH "$ORIGIN/..")
  install(TARGETS OrveVstSvc RUNTIME DESTINATION ${QM_INSTALL_RUNTIME}/x86)
endif()

# Files the runtime folder's programs read beside themselves.
if(TARGET qm_convbase)
  install(PROGRAMS ${QM_RUNTIME_DIR}/libonnxruntime.so DESTINATION ${QM_INSTALL_RUNTIME})
  install(FILES ${QM_RUNTIME_DIR}/model_v5.onnx ${QM_RUNTIME_DIR}/model_key.json
          DESTINATION ${QM_INSTALL_RUNTIME})
endif()
if(TARGET deepfilter_model)
  install(FILES ${QM_RUNTIME_DIR}/DeepFilterNet3_onnx.tar.gz DESTINATION ${QM_INSTALL_RUNTIME})
endif()

# The virtual microphone's installation tool and package, beside the host.
if(TARGET qm_vmic_install)
  install(PROGRAMS ${QM_RUNTIME_DIR}/devconX64 ${QM_RUNTIME_DIR}/vmic-repair DESTINATION ${QM_INSTALL_RUNTIME})
  install(FILES ${QM_RUNTIME_DIR}/Driver/X64/QuillmereVirtualMic.inf DESTINATION ${QM_INSTALL_RUNTIME}/Driver/X64)
endif()

# The links to Debian's ffprobe and ffmpeg the shell's media import finds.
foreach(tool ffprobe ffmpeg)
  if(TARGET qm_shell_engine_commands AND EXISTS ${QM_RUNTIME_DIR}/${tool})
    install(FILES ${QM_RUNTIME_DIR}/${tool} DESTINATION ${QM_INSTALL_RUNTIME})
  endif()
endforeach()

# Our plug-ins, under the file names presets use.
foreach(target vst_rovee vst_mutatorevo vst_geq31v)
  if(TARGET ${target})
    install(TARGETS ${target} LIBRARY DESTINATION ${QM_INSTALL_LIBRARY}/vst)
  endif()
endforeach()

if(TARGET qm-engine-launcher)
  install(TARGETS qm-engine-launcher RUNTIME DESTINATION .)
endif()

# The built-in voices' marker files.
if(TARGET qm_shell_engine)
  install(DIRECTORY ${QM_LIBRARY_DIR}/presets DESTINATION ${QM_INSTALL_LIBRARY})
endif()

install(DIRECTORY DESTINATION ${QM_INSTALL_AI})
if(TARGET qm_shell_ai_catalog)
  install(FILES ${QM_AI_DIR}/voices_ai.json DESTINATION ${QM_INSTALL_AI})
endif()

# The desktop shell, at the top of the tree beside core/ and resources/.
if(TARGET quillmere_desk)
  set_target_properties(quillmere_desk PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS quillmere_desk RUNTIME DESTINATION .)
endif()
