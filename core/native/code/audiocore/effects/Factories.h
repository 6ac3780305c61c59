// Constructors of the built-in effect types, one per type number.
#pragma once

#include <memory>

#include "Effect.h"

namespace qmaudio::fx {

std::unique_ptr<Effect> makeOscillator();
std::unique_ptr<Effect> makeLowpass();
std::unique_ptr<Effect> makeClassicLowpass();
std::unique_ptr<Effect> makeHighpass();
std::unique_ptr<Effect> makeEcho();
std::unique_ptr<Effect> makeFader();
std::unique_ptr<Effect> makeFlange();
std::unique_ptr<Effect> makeDistortion();
std::unique_ptr<Effect> makeNormalize();
std::unique_ptr<Effect> makeLimiter();
std::unique_ptr<Effect> makeParamEq();
std::unique_ptr<Effect> makePitchShift();
std::unique_ptr<Effect> makeChorus();
std::unique_ptr<Effect> makeClassicEcho();
std::unique_ptr<Effect> makeCompressor();
std::unique_ptr<Effect> makeRoomReverb();
std::unique_ptr<Effect> makeSimpleLowpass();
std::unique_ptr<Effect> makeDelay();
std::unique_ptr<Effect> makeTremolo();
std::unique_ptr<Effect> makeSimpleHighpass();
std::unique_ptr<Effect> makePan();
std::unique_ptr<Effect> makeThreeEq();
std::unique_ptr<Effect> makeEnvelopeFollower();
std::unique_ptr<Effect> makeConvolutionReverb();
std::unique_ptr<Effect> makeChannelMix();
std::unique_ptr<Effect> makeMultibandEq();

}  // namespace qmaudio::fx
