/* The host plug-in's C face: the descriptor of entry points and every record whose bytes the host
 * reads or writes. Plain C (usable from C and C++), no engine includes; every layout is checked at
 * compile time. All records are little-endian with 8-byte pointers (64-bit hosts only).
 *
 * The host loads libengine_lumo.so and calls `nd_android_engine_plugin_v1` (see `NdEnginePluginFn`),
 * which returns the same `PluginDescriptor` on every call. Every other interaction goes through the
 * descriptor's slots with the opaque instance handle that `create` returned.
 *
 * Result conventions of the int32_t slots: 0 or a positive count is success, -1 means no instance,
 * nothing there or failure (reason in `last_error`), -2 a caller buffer that is NULL or too small.
 * Text goes out as NUL-terminated UTF-8, never partly.
 */
#ifndef NDLUMO_PLUGIN_DESCRIPTOR_H
#define NDLUMO_PLUGIN_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define NDLUMO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define NDLUMO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

NDLUMO_STATIC_ASSERT(sizeof(void*) == 8, "the plug-in interface is defined for 64-bit hosts");

/* The opaque instance handle returned by `create` and passed to every slot. */
typedef struct NdInstance NdInstance;

/* The version of the descriptor layout written into `abi_version`. */
#define NDLUMO_ABI_VERSION 2u

/* Lifecycle events of the `lifecycle` slot. */
#define NDLUMO_LIFECYCLE_RESUME 1u
#define NDLUMO_LIFECYCLE_PAUSE 2u
#define NDLUMO_LIFECYCLE_STOP 3u
#define NDLUMO_LIFECYCLE_START 4u
#define NDLUMO_LIFECYCLE_MUTE 6u
#define NDLUMO_LIFECYCLE_UNMUTE 7u

/* ---- records passed to create ------------------------------------------------------------- */

/* The host's parameters for `create` (96 bytes). Fields named `reserved*` are the host's own and
 * never read by the plug-in. */
typedef struct CreateParams {
    uint64_t reserved0;          /*  0 */
    const char* game_folder;     /*  8 required, UTF-8 */
    const char* save_folder;     /* 16 required, UTF-8, outside the game folder, created if missing */
    const char* cache_folder;    /* 24 optional */
    const char* fonts_folder;    /* 32 optional: the host's built-in font files */
    uint64_t reserved40;         /* 40 */
    uint64_t reserved48;         /* 48 */
    const char* script_name;     /* 56 optional: script file to run */
    const char* options_json;    /* 64 optional JSON object text */
    int32_t sample_rate;         /* 72 output rate in Hz; 0 or less means 48000 */
    uint8_t reserved76[12];      /* 76 */
    float text_scale;            /* 88 applied when > 0 and finite */
    uint32_t start_muted;        /* 92 non-zero: audio output starts muted */
} CreateParams;

typedef void (*NdHostLogFn)(void* user, int32_t level, const char* tag, const char* message);
typedef void (*NdHostEventFn)(void* user, const char* name, const char* json);

/* The host's callback table (48 bytes), copied whole by `create`. */
typedef struct HostCallbacks {
    void* user;              /*  0 passed back as the first argument */
    NdHostLogFn log;         /*  8 may be NULL; called on whichever thread logs */
    NdHostEventFn event;     /* 16 may be NULL; called inside entry points after the lock is released */
    uint8_t reserved24[24];  /* 24 copied, never called */
} HostCallbacks;

/* ---- records of the slots ----------------------------------------------------------------- */

/* One host input event (24 bytes). */
typedef struct HostInputEvent {
    uint32_t type;    /*  0 event type */
    uint32_t code;    /*  4 button, key (USB HID usage) or axis */
    uint32_t action;  /*  8 phase or pressed state */
    float x;          /* 12 canvas x in pixels (or delta) */
    float y;          /* 16 canvas y in pixels (or delta) */
    float wheel;      /* 20 wheel delta in steps */
} HostInputEvent;

#define NDLUMO_FRAME_FORMAT_RGBA8 1u

/* The engine's frame in place (32 bytes), written by `frame_buffer_info`. */
typedef struct FrameBufferInfo {
    const uint8_t* pixels;  /*  0 first byte of the RGBA frame, valid until the next step or destroy */
    uint32_t width;         /*  8 */
    uint32_t height;        /* 12 */
    uint32_t stride;        /* 16 width * 4 */
    uint32_t format;        /* 20 NDLUMO_FRAME_FORMAT_RGBA8: rows top first, alpha 255 */
    uint64_t sequence;      /* 24 changes whenever the frame's size or content changed */
} FrameBufferInfo;

#define NDLUMO_SURFACE_INFO_SIZE 72u
#define NDLUMO_SURFACE_INFO_VERSION 1u
#define NDLUMO_FRAME_FLAG_NONE 4u
#define NDLUMO_FRAME_FLAG_DELIVERED 8u

/* The session's status for the host's surface (72 bytes), written by `surface_info`. */
typedef struct SurfaceInfo {
    uint32_t size;                /*  0 72 */
    uint32_t running;             /*  4 engine present, no fault, not halted */
    uint32_t paused;              /*  8 host pause in effect */
    uint32_t frame_flags;         /* 12 8 once a frame was delivered, else 4 */
    int32_t canvas_width;         /* 16 */
    int32_t canvas_height;        /* 20 */
    uint32_t reserved;            /* 24 0 */
    uint32_t skip;                /* 28 the skip key is held */
    uint64_t engine_steps;        /* 32 steps that reached the read-back */
    uint64_t frames;              /* 40 timed step intervals */
    uint64_t frame_time_sum_ns;   /* 48 */
    uint64_t frame_time_max_ns;   /* 56 largest interval since the previous call; reset by the call */
    uint64_t version;             /* 64 1 */
} SurfaceInfo;

/* The plug-in's own snapshot of a session (96 bytes); all zero without a session, frame, canvas and
 * status fields zero without an engine. */
typedef struct SessionFrameInfo {
    uint32_t frame_width;         /*  0 */
    uint32_t frame_height;        /*  4 */
    uint32_t frame_stride;        /*  8 */
    uint32_t canvas_width;        /* 12 */
    uint32_t canvas_height;       /* 16 */
    uint32_t sample_rate;         /* 20 */
    uint32_t running;             /* 24 0 or 1 */
    uint32_t step_paused;         /* 28 0 or 1 */
    uint32_t skip_held;           /* 32 0 or 1 */
    uint32_t engine_dialog_open;  /* 36 0 or 1 */
    int32_t pointer_x;            /* 40 */
    int32_t pointer_y;            /* 44 */
    uint32_t pointer_inside;      /* 48 0 or 1 */
    uint32_t reserved52;          /* 52 0 */
    uint64_t steps;               /* 56 */
    uint64_t frame_sequence;      /* 64 */
    uint64_t storage_changes;     /* 72 */
    uint64_t log_warnings;        /* 80 */
    uint64_t log_errors;          /* 88 */
} SessionFrameInfo;

/* ---- the descriptor ----------------------------------------------------------------------- */

typedef int32_t (*NdProbeGameFn)(const char* game_dir, const char* options_json, char* out, uint64_t out_cap);
typedef int32_t (*NdDescribeSaveFn)(const uint8_t* data, uint64_t len, const char* options_json, char* out,
                                    uint64_t out_cap);
typedef NdInstance* (*NdCreateFn)(const CreateParams* params, const HostCallbacks* callbacks);
typedef int32_t (*NdStartFn)(NdInstance* inst);
typedef int32_t (*NdStepFn)(NdInstance* inst, double dt_seconds);
typedef void (*NdLifecycleFn)(NdInstance* inst, uint32_t event);
typedef int32_t (*NdSaveGlobalDataFn)(NdInstance* inst);
typedef void (*NdRequestStopFn)(NdInstance* inst);
typedef void (*NdDestroyFn)(NdInstance* inst);
typedef int32_t (*NdFrameBufferInfoFn)(NdInstance* inst, FrameBufferInfo* out);
/* `out` holds 2 * frames int16_t samples (interleaved stereo), all of which are written; the third
   argument is not read. */
typedef void (*NdRenderAudioFn)(NdInstance* inst, int16_t* out, uint64_t unused, int32_t frames);
typedef void (*NdInputEventFn)(NdInstance* inst, const HostInputEvent* event);
typedef void (*NdSendTextFn)(NdInstance* inst, const char* utf8);
typedef void (*NdReleaseInputsFn)(NdInstance* inst);
typedef int32_t (*NdCommandFn)(NdInstance* inst, uint32_t command, int32_t arg);
typedef int32_t (*NdSetTextScaleFn)(NdInstance* inst, float scale);
typedef int32_t (*NdSetTranslationModeFn)(NdInstance* inst, int32_t enabled, int32_t shown, int64_t generation);
typedef int32_t (*NdPollTranslationRequestFn)(NdInstance* inst, char* out, uint64_t out_cap);
typedef int32_t (*NdSubmitTranslationFn)(NdInstance* inst, const char* json);
typedef int32_t (*NdCopyCurrentMessageFn)(NdInstance* inst, uint64_t* out_line_id, char* speaker,
                                          uint64_t speaker_cap, char* text, uint64_t text_cap);
typedef void (*NdSurfaceInfoFn)(NdInstance* inst, SurfaceInfo* out);
typedef int32_t (*NdSessionReportFn)(NdInstance* inst, char* out, uint64_t out_cap);
typedef int32_t (*NdCopyFrameRgbaFn)(NdInstance* inst, uint8_t* dst, uint64_t dst_cap, int32_t* width,
                                     int32_t* height);
typedef const char* (*NdLastErrorFn)(NdInstance* inst);
typedef int32_t (*NdSetOptionFn)(NdInstance* inst, const char* key, const char* value);

/* The table of entry points (280 bytes). The host reads it in place and never writes it. */
typedef struct PluginDescriptor {
    uint32_t abi_version;       /*   0 NDLUMO_ABI_VERSION */
    uint32_t reserved4;         /*   4 0 */
    const char* engine_id;      /*   8 "lumo" */
    const char* version;        /*  16 version text */
    uint32_t flags_a;           /*  24 1 */
    uint32_t flags_b;           /*  28 1 */
    NdProbeGameFn probe_game;                         /*  32 */
    NdDescribeSaveFn describe_save;                   /*  40 */
    NdCreateFn create;                                /*  48 */
    NdStartFn start;                                  /*  56 */
    NdStepFn step;                                    /*  64 */
    NdLifecycleFn lifecycle;                          /*  72 */
    NdSaveGlobalDataFn save_global_data;              /*  80 */
    NdRequestStopFn request_stop;                     /*  88 */
    NdDestroyFn destroy;                              /*  96 */
    NdFrameBufferInfoFn frame_buffer_info;            /* 104 */
    void* unused112;                                  /* 112 NULL */
    void* unused120;                                  /* 120 NULL */
    void* unused128;                                  /* 128 NULL */
    NdRenderAudioFn render_audio;                     /* 136 */
    NdInputEventFn input_event;                       /* 144 */
    NdSendTextFn send_text;                           /* 152 */
    NdReleaseInputsFn release_inputs;                 /* 160 */
    NdCommandFn command;                              /* 168 */
    NdSetTextScaleFn set_text_scale;                  /* 176 */
    void* unused184;                                  /* 184 NULL */
    NdSetTranslationModeFn set_translation_mode;      /* 192 */
    NdPollTranslationRequestFn poll_translation_request; /* 200 */
    NdSubmitTranslationFn submit_translation;         /* 208 */
    NdCopyCurrentMessageFn copy_current_message;      /* 216 */
    NdSurfaceInfoFn surface_info;                     /* 224 */
    NdSessionReportFn session_report;                 /* 232 */
    NdCopyFrameRgbaFn copy_frame_rgba;                /* 240 */
    NdLastErrorFn last_error;                         /* 248 */
    NdSetOptionFn set_option;                         /* 256 */
    void* unused264;                                  /* 264 NULL */
    void* unused272;                                  /* 272 NULL */
} PluginDescriptor;

/* The three exports, as the host resolves them with dlsym. */
typedef const PluginDescriptor* (*NdEnginePluginFn)(void);
typedef int32_t (*NdCopyTextLayoutFn)(NdInstance* inst, uint64_t* out_sequence, char* out, uint64_t out_cap);
typedef int32_t (*NdCopyRecentLineSourceFn)(NdInstance* inst, uint64_t line_id, char* out, uint64_t out_cap);

#define NDLUMO_EXPORT_DESCRIPTOR "nd_android_engine_plugin_v1"
#define NDLUMO_EXPORT_TEXT_LAYOUT "nd_android_copy_text_layout_v1"
#define NDLUMO_EXPORT_RECENT_LINE "nd_android_copy_recent_line_source_v1"

/* ---- layout checks ------------------------------------------------------------------------ */

NDLUMO_STATIC_ASSERT(sizeof(CreateParams) == 96, "CreateParams is 96 bytes");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, game_folder) == 8, "CreateParams.game_folder");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, save_folder) == 16, "CreateParams.save_folder");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, cache_folder) == 24, "CreateParams.cache_folder");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, fonts_folder) == 32, "CreateParams.fonts_folder");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, script_name) == 56, "CreateParams.script_name");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, options_json) == 64, "CreateParams.options_json");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, sample_rate) == 72, "CreateParams.sample_rate");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, text_scale) == 88, "CreateParams.text_scale");
NDLUMO_STATIC_ASSERT(offsetof(CreateParams, start_muted) == 92, "CreateParams.start_muted");

NDLUMO_STATIC_ASSERT(sizeof(HostCallbacks) == 48, "HostCallbacks is 48 bytes");
NDLUMO_STATIC_ASSERT(offsetof(HostCallbacks, log) == 8, "HostCallbacks.log");
NDLUMO_STATIC_ASSERT(offsetof(HostCallbacks, event) == 16, "HostCallbacks.event");

NDLUMO_STATIC_ASSERT(sizeof(HostInputEvent) == 24, "HostInputEvent is 24 bytes");
NDLUMO_STATIC_ASSERT(offsetof(HostInputEvent, code) == 4, "HostInputEvent.code");
NDLUMO_STATIC_ASSERT(offsetof(HostInputEvent, action) == 8, "HostInputEvent.action");
NDLUMO_STATIC_ASSERT(offsetof(HostInputEvent, x) == 12, "HostInputEvent.x");
NDLUMO_STATIC_ASSERT(offsetof(HostInputEvent, y) == 16, "HostInputEvent.y");
NDLUMO_STATIC_ASSERT(offsetof(HostInputEvent, wheel) == 20, "HostInputEvent.wheel");

NDLUMO_STATIC_ASSERT(sizeof(FrameBufferInfo) == 32, "FrameBufferInfo is 32 bytes");
NDLUMO_STATIC_ASSERT(offsetof(FrameBufferInfo, width) == 8, "FrameBufferInfo.width");
NDLUMO_STATIC_ASSERT(offsetof(FrameBufferInfo, height) == 12, "FrameBufferInfo.height");
NDLUMO_STATIC_ASSERT(offsetof(FrameBufferInfo, stride) == 16, "FrameBufferInfo.stride");
NDLUMO_STATIC_ASSERT(offsetof(FrameBufferInfo, format) == 20, "FrameBufferInfo.format");
NDLUMO_STATIC_ASSERT(offsetof(FrameBufferInfo, sequence) == 24, "FrameBufferInfo.sequence");

NDLUMO_STATIC_ASSERT(sizeof(SurfaceInfo) == 72, "SurfaceInfo is 72 bytes");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, running) == 4, "SurfaceInfo.running");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, paused) == 8, "SurfaceInfo.paused");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, frame_flags) == 12, "SurfaceInfo.frame_flags");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, canvas_width) == 16, "SurfaceInfo.canvas_width");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, canvas_height) == 20, "SurfaceInfo.canvas_height");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, reserved) == 24, "SurfaceInfo.reserved");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, skip) == 28, "SurfaceInfo.skip");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, engine_steps) == 32, "SurfaceInfo.engine_steps");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, frames) == 40, "SurfaceInfo.frames");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, frame_time_sum_ns) == 48, "SurfaceInfo.frame_time_sum_ns");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, frame_time_max_ns) == 56, "SurfaceInfo.frame_time_max_ns");
NDLUMO_STATIC_ASSERT(offsetof(SurfaceInfo, version) == 64, "SurfaceInfo.version");

NDLUMO_STATIC_ASSERT(sizeof(SessionFrameInfo) == 96, "SessionFrameInfo is 96 bytes");
NDLUMO_STATIC_ASSERT(offsetof(SessionFrameInfo, sample_rate) == 20, "SessionFrameInfo.sample_rate");
NDLUMO_STATIC_ASSERT(offsetof(SessionFrameInfo, engine_dialog_open) == 36, "SessionFrameInfo.engine_dialog_open");
NDLUMO_STATIC_ASSERT(offsetof(SessionFrameInfo, pointer_inside) == 48, "SessionFrameInfo.pointer_inside");
NDLUMO_STATIC_ASSERT(offsetof(SessionFrameInfo, steps) == 56, "SessionFrameInfo.steps");
NDLUMO_STATIC_ASSERT(offsetof(SessionFrameInfo, log_errors) == 88, "SessionFrameInfo.log_errors");

NDLUMO_STATIC_ASSERT(sizeof(PluginDescriptor) == 280, "PluginDescriptor is 280 bytes");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, engine_id) == 8, "PluginDescriptor.engine_id");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, version) == 16, "PluginDescriptor.version");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, flags_a) == 24, "PluginDescriptor.flags_a");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, flags_b) == 28, "PluginDescriptor.flags_b");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, probe_game) == 32, "PluginDescriptor.probe_game");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, create) == 48, "PluginDescriptor.create");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, frame_buffer_info) == 104, "PluginDescriptor.frame_buffer_info");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, render_audio) == 136, "PluginDescriptor.render_audio");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, set_text_scale) == 176, "PluginDescriptor.set_text_scale");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, set_translation_mode) == 192,
                     "PluginDescriptor.set_translation_mode");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, surface_info) == 224, "PluginDescriptor.surface_info");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, last_error) == 248, "PluginDescriptor.last_error");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, set_option) == 256, "PluginDescriptor.set_option");
NDLUMO_STATIC_ASSERT(offsetof(PluginDescriptor, unused272) == 272, "PluginDescriptor.unused272");

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* NDLUMO_PLUGIN_DESCRIPTOR_H */
