// The audio side of one VvcVoice configuration: the mixer stages blocks into
// the mailbox's back slot, the worker takes whole chunks and pushes converted
// blocks into the ring, the mixer pops them. Built and freed by control
// threads only, while the mixer is not inside Process.
#pragma once

#include "RealtimeHandoff.h"
#include "VvcVoice.h"
#include "dsp/SpscRing.h"

#include <cstdint>
#include <memory>

struct VvcVoice::Buffers {
  std::uint32_t frames = 0;        // samples per block
  std::uint32_t chunk_blocks = 0;  // blocks per chunk
  std::uint32_t queue_limit = 0;   // converted blocks kept at most
  std::uint64_t generation = 0;
  ChunkMailbox mailbox;
  std::unique_ptr<qm::dsp::SpscRing> converted;
  std::uint32_t staged = 0;  // mixer thread only
};
