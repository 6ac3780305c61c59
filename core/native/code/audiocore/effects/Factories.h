// Constructors of the built-in effect types, one per type number, each
// defined in the effect's own file; the registry (Registry.cpp) lists them.
#pragma once

#include <memory>

#include "audiocore/Processor.h"

namespace qmaudio::fx {

// Gives every built-in effect the same kind of constructor: no arguments, and a new Processor
// whose sole ownership passes to the caller. That one signature lets the registry hold them as
// plain function pointers and createEffect call them by type number, so a constructor with another
// signature no longer fits the table. A new type needs a declaration here, a definition in
// namespace qmaudio::fx and a row in the registry. Type 0 is not among them: its constructor,
// createUnknownEffect, is called directly and has no row.
std::unique_ptr<Processor> makeMixer();
std::unique_ptr<Processor> makeOscillator();
std::unique_ptr<Processor> makeLowpass();
std::unique_ptr<Processor> makeClassicLowpass();
std::unique_ptr<Processor> makeHighpass();
std::unique_ptr<Processor> makeEcho();
std::unique_ptr<Processor> makeFader();
std::unique_ptr<Processor> makeFlange();
std::unique_ptr<Processor> makeDistortion();
std::unique_ptr<Processor> makeNormalize();
std::unique_ptr<Processor> makeLimiter();
std::unique_ptr<Processor> makeParamEq();
std::unique_ptr<Processor> makePitchShift();
std::unique_ptr<Processor> makeChorus();
std::unique_ptr<Processor> makeVstPlugin();
std::unique_ptr<Processor> makeLegacyPlugin();
std::unique_ptr<Processor> makeClassicEcho();
std::unique_ptr<Processor> makeCompressor();
std::unique_ptr<Processor> makeRoomReverb();
std::unique_ptr<Processor> makeSimpleLowpass();
std::unique_ptr<Processor> makeDelay();
std::unique_ptr<Processor> makeTremolo();
std::unique_ptr<Processor> makeLadspaPlugin();
std::unique_ptr<Processor> makeSend();
std::unique_ptr<Processor> makeReturn();
std::unique_ptr<Processor> makeSimpleHighpass();
std::unique_ptr<Processor> makePan();
std::unique_ptr<Processor> makeThreeEq();
std::unique_ptr<Processor> makeFft();
std::unique_ptr<Processor> makeLoudnessMeter();
std::unique_ptr<Processor> makeEnvelopeFollower();
std::unique_ptr<Processor> makeConvolutionReverb();
std::unique_ptr<Processor> makeChannelMix();
std::unique_ptr<Processor> makeTransceiver();
std::unique_ptr<Processor> makeObjectPan();
std::unique_ptr<Processor> makeMultibandEq();

}  // namespace qmaudio::fx
