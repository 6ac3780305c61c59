/* DeepFilterNet-compatible C interface over our own spectral suppressor.
 *
 * Frame contract: mono 48 kHz float audio, df_get_frame_length() samples
 * (480, 10 ms) per call, output delayed by one frame. The state is built from
 * a model archive (a gzip-compressed tar holding config.ini); df_create fails
 * with NULL when the archive is missing or does not describe a 48 kHz model
 * with 480-sample frames.
 *
 * Threads: one state serves one thread at a time. df_process_frame is safe on
 * the audio thread (no allocation, no lock, no I/O); df_create and df_free are
 * not (they read the archive, allocate and plan transforms).
 */
#ifndef QM_DEEPFILTER_DEEP_FILTER_H
#define QM_DEEPFILTER_DEEP_FILTER_H

#include <stddef.h>

#if defined(__GNUC__)
#define DF_API __attribute__((visibility("default")))
#else
#define DF_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DFState DFState;

/* path: the model archive. atten_lim: most attenuation in dB (100 or more:
 * unlimited; below 0.01: audio passes unchanged). log_level: accepted for
 * compatibility; this implementation logs nothing. */
DF_API DFState* df_create(const char* path, float atten_lim, const char* log_level);

/* Samples per df_process_frame call. */
DF_API size_t df_get_frame_length(DFState* st);

/* Cleans one frame from input to output (they may be the same buffer); st
 * must come from a successful df_create. A non-finite input sample counts
 * as silence.
 * Returns the frame's estimated signal-to-noise ratio in dB. */
DF_API float df_process_frame(DFState* st, float* input, float* output);

/* Frees a state from df_create; NULL is ignored. */
DF_API void df_free(DFState* st);

#ifdef __cplusplus
}
#endif

#endif
