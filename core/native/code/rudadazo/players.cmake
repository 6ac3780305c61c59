# The engine's players: the soundboard, the file player and the file changer,
# the audition player, and their tests (the engine root's among them).
# Included by the engine's CMakeLists.txt after QuillmereEngine and the voice
# tests (qm_voice_test).
set(QM_PLAYERS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(qm_engine_players STATIC
  ${QM_PLAYERS_DIR}/SoundBoardPlayer.cpp
  ${QM_PLAYERS_DIR}/PlayerOutput.cpp
  ${QM_PLAYERS_DIR}/FilePlayer.cpp
  ${QM_PLAYERS_DIR}/FileChanger.cpp
  ${QM_PLAYERS_DIR}/FileChangerOutput.cpp
  ${QM_PLAYERS_DIR}/AuditionPlayer.cpp)
qm_public_headers(qm_engine_players NO_PREFIX SoundBoardPlayer.h FilePlayer.h FileChanger.h AuditionPlayer.h)
target_link_libraries(qm_engine_players PUBLIC qm_engine_sound qm_common PRIVATE qm_platform)
target_link_libraries(QuillmereEngine PRIVATE qm_engine_players)

# On the audio core's scripted backend.
qm_voice_test(players_test
  SOURCES ${QM_PLAYERS_DIR}/tests/soundboard_test.cpp ${QM_PLAYERS_DIR}/tests/file_changer_test.cpp
          ${QM_PLAYERS_DIR}/tests/audition_test.cpp ${QM_PLAYERS_DIR}/tests/players_test_support.cpp
  LIBS qm_engine_players qm_audiocore_testsupport)
target_include_directories(players_test PRIVATE ${QM_PLAYERS_DIR}/../audiocore/tests)
qm_private_headers(players_test qm_engine_players)

# The root in this process, with the proxy double beside it.
qm_voice_test(engine_root_test
  SOURCES ${QM_PLAYERS_DIR}/tests/root_test.cpp ${QM_PLAYERS_DIR}/RUdadazo.cpp
          ${QM_PLAYERS_DIR}/tests/players_test_support.cpp
  LIBS qm_engine_chain qm_engine_players qm_engine_frame qm_fake_vst_proxy qm_audiocore_testsupport)
target_include_directories(engine_root_test PRIVATE ${QM_PLAYERS_DIR}/../audiocore/tests)
qm_private_headers(engine_root_test qm_engine_players)

# Its own binary: it replaces the global allocator and the mutex lock.
qm_voice_test(players_realtime_test
  SOURCES ${QM_PLAYERS_DIR}/tests/players_realtime_test.cpp ${QM_PLAYERS_DIR}/tests/players_test_support.cpp
  LIBS qm_engine_players qm_audiocore_testsupport testkit_alloc)
target_include_directories(players_realtime_test PRIVATE ${QM_PLAYERS_DIR}/../audiocore/tests)
qm_private_headers(players_realtime_test qm_engine_players)
