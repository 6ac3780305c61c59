/*
 * Turns enum values of the audio core into plain data: a result code becomes a fixed English
 * sentence, and a speaker mode becomes a channel count. Both functions are switches without shared
 * state, so they may run on any thread and in any order. The texts are string literals, which the
 * caller must not free.
 */
#include "audiocore/AudioCore.h"

namespace qmaudio {

// The switch has no default case, so a compiler that checks enum switches can report a newly added
// code that lacks a text here.
const char* resultString(Result result) {
  switch (result) {
    case Result::Ok: return "No error.";
    case Result::ErrInternal: return "The audio core met an internal error.";
    case Result::ErrInvalidParam: return "A parameter of the call is not valid.";
    case Result::ErrInvalidHandle: return "The object was released, has ended, or its system was closed.";
    case Result::ErrUninitialized: return "The system has not been initialised.";
    case Result::ErrInitialized: return "The call is not allowed once the system is initialised.";
    case Result::ErrMemory: return "Not enough memory.";
    case Result::ErrFileNotFound: return "The file does not exist.";
    case Result::ErrFileBad: return "The file could not be read or is damaged.";
    case Result::ErrFormat: return "The audio format is not supported.";
    case Result::ErrHeaderMismatch: return "The caller was built against another version of the audio core.";
    case Result::ErrDspConnection: return "The connection would form a loop or does not exist.";
    case Result::ErrDspInUse: return "The DSP unit is already connected or in a chain.";
    case Result::ErrDspNotFound: return "The DSP unit is not part of this chain or connection.";
    case Result::ErrRecordDisconnected: return "The record device was removed while recording.";
    case Result::ErrRecord: return "The record device could not be opened or is not recording.";
    case Result::ErrUnsupported: return "The feature is not available in this build.";
    case Result::ErrNotReady: return "The data is not available yet.";
    case Result::ErrOutputDeviceLost: return "The output device was removed or stopped working.";
    case Result::ErrOutputWrite: return "Audio could not be written to the output device.";
    case Result::ErrTimeout: return "The mixer did not finish its block in time.";
    case Result::ErrOutputAllocated: return "The output device is in use by another program.";
    case Result::ErrOutputInit: return "The output could not be initialised (no sound server or device).";
    case Result::ErrOutputNoDrivers: return "There is no output device.";
  }
  // Reached by a value outside the listed codes, for example an integer cast to Result; callers
  // therefore get a printable string and not null.
  return "Unknown result.";
}

// System::setSoftwareFormat deals with Default and Raw before it calls this, and refuses a count
// other than 1 or 2. Quad, for example, gives 4 here and ends there as ErrFormat.
int speakerModeChannels(SpeakerMode mode) {
  switch (mode) {
    case SpeakerMode::Mono: return 1;
    case SpeakerMode::Stereo: return 2;
    case SpeakerMode::Quad: return 4;
    case SpeakerMode::Surround: return 5;
    case SpeakerMode::FivePointOne: return 6;
    case SpeakerMode::SevenPointOne: return 8;
    // Zero means that the mode has no fixed channel count.
    default: return 0;
  }
}

}  // namespace qmaudio
