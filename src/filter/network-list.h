#pragma once

// The rows of the network list that both filters' property pages share: the networks offered,
// installed first, the row that says which file is missing, the device list, and how the network
// runs (its thread count, and whether it runs beside the video or inside the tick), with the
// keys, the defaults and the reading of those two.

#include <cstddef>
#include <cstdint>
#include <string>

#include <obs-module.h>

#include "host/settings-utils.h"
#include "inference/network-slot.h"

// Adds the row "model_missing" (an information text) after the network list `models` of the
// setting "model_select": shown only while the chosen network's file is not installed or cannot
// be used (something other than a file in its place, a file the runtime refused), saying so and
// naming the user's folder where the file can be put (and fetched to, where the network has a
// download), so nobody has to read the log to learn why nothing happens. `filter` is the
// filter's own source (may be null, e.g. for the type's defaults); the choice is read from its
// settings, and followed as the user changes the list.
//
// With `pageReopensNetwork`, a filter that lacked its network file is asked to open it when its
// page is built and the file is there (the filter's update tries its network again when
// network_files_generation() changed), and the row says to open the page again; without, it says
// to choose the network again.
void add_model_missing_row(obs_properties_t *props, obs_property_t *models, obs_source_t *filter,
                           bool pageReopensNetwork = false);

// Shows or hides the row of add_model_missing_row for the network `modelFile`, with its text;
// for a page that gives the network list a modified callback of its own.
void show_model_missing_row(obs_properties_t *props, const char *modelFile,
                            bool pageReopensNetwork);

// A network that a list of the page offers: the locale key of its label and its model file
// ("models/x.onnx", relative to the plug-in's data folder).
struct NetworkChoice {
  const char *labelKey;
  const char *file;
};

// Whether the model file `modelFile` is installed where the filters load it from, as a file
// that the runtime did not refuse.
bool network_file_installed(const char *modelFile);

// Fills the network list `models` with `networks`: first those whose file is installed, in the
// given order, then the others in the same order, each labelled "<name> (not installed)". Every
// file stays a value of the list, so a stored choice of a missing network still shows as the
// choice (and the row of add_model_missing_row says what is missing).
void add_network_items(obs_property_t *models, const NetworkChoice *networks, size_t count);
template <size_t N>
void add_network_items(obs_property_t *models, const NetworkChoice (&networks)[N]) {
  add_network_items(models, networks, N);
}

// Adds the list "useGPU" of the inference devices that the runtime in the process can use: the
// CPU, and TensorRT where the runtime has its provider.
void add_device_list(obs_properties_t *props);

// How the network runs: the keys, the thread count's range (0 leaves it to the runtime) and the
// defaults, the same in both filters.
inline constexpr const char *SETTING_NUM_THREADS = "numThreads";
inline constexpr const char *SETTING_ASYNC_INFERENCE = "async_inference";
inline constexpr IntRange NUM_THREADS_RANGE{0, 8};
inline constexpr long long DEFAULT_NUM_THREADS = NetworkSlot::Request::DEFAULT_THREADS;
inline constexpr bool DEFAULT_ASYNC_INFERENCE = true; // beside the video

// Registers the defaults of the two keys.
void network_run_defaults(obs_data_t *settings);
// The stored thread count, within its range.
uint32_t read_thread_count(obs_data_t *settings);
// Whether the network runs beside the video (true) or inside the tick.
bool read_beside_the_video(obs_data_t *settings);
// The slider of the thread count and the switch "beside the video", each where the page wants it.
void add_thread_slider(obs_properties_t *props);
void add_beside_the_video_switch(obs_properties_t *props);
