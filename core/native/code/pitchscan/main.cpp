// pitchscan <wavfile>: prints the median pitch of a WAV file as one JSON
// object {"code","message","pitch"}; the exit status is the code.
#include "PitchCalc.h"

int main(int argc, char** argv) { return pitchscan::Main(argc, argv); }
