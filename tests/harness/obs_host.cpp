/*
 * Runs a libobs host inside the test process, with the plug-in loaded into it, and reads back what
 * its sources draw. Test threads and the host's graphics thread meet in two places: a picture's
 * record, guarded by its own mutex, and the host's capture request and queue of functions, guarded
 * by the host's mutex. A test posts a request and sleeps; the draw callback serves it during a
 * frame, stores the result and wakes the test. Log lines take a similar path from the handler to
 * waiting tests. The constructor's and destructor's steps depend on their order.
 */
#include "obs_host.h"

#include <obs-module.h>
#include <obs-nix-platform.h>
#include <graphics/graphics.h>
#include <util/platform.h>

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace sorrelcut::test {

namespace {

// Log lines count as the plug-in's own only when they begin with exactly this text, trailing space
// included; it is cut off before lines are compared, so tests pass their texts without it.
constexpr const char *PLUGIN_PREFIX = "[obs-sorrelcut] ";
constexpr const char *PICTURE_ID = "sorrelcut_test_picture";
constexpr const char *HOST_EFFECT_PICTURE_ID = "sorrelcut_test_picture_host_effect";
constexpr const char *ASYNC_PICTURE_ID = "sorrelcut_test_async_picture";
constexpr const char *FLOAT_PICTURE_ID = "sorrelcut_test_float_picture";
constexpr const char *HOST_MODULES[] = {"image-source", "text-freetype2", "obs-ffmpeg",
                                        "obs-filters"};

// Measures first and formats second. Formatting consumes a va_list, so the measuring pass works on
// a copy and leaves args intact for the real one. A message that is empty or cannot be formatted
// is still recorded, as an empty text.
void logHandler(int level, const char *format, va_list args, void *) {
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  // The size passed is one larger than the text because vsnprintf also writes a terminating zero;
  // without it the last character would be cut. "abc" measures 3 and is written with room for 4,
  // the zero landing on the string's own terminator.
  if (size > 0)
    std::vsnprintf(text.data(), text.size() + 1, format, args);
  if (std::getenv("SORRELCUT_TEST_VERBOSE"))
    std::fprintf(stderr, "%d: %s\n", level, text.c_str());
  log().add(level, std::move(text));
}

// Harness pictures made and not yet destroyed.
std::atomic<int> livePictureCount{0};

// A video source that shows a BGRA picture given by the test, and counts its renders.
struct Picture {
  // Construction and destruction keep the live count in step, which is why copying is forbidden: a
  // copy would be counted down without having been counted up.
  explicit Picture(PictureDraw how) : draw(how) { ++livePictureCount; }
  ~Picture() { --livePictureCount; }
  Picture(const Picture &) = delete;
  Picture &operator=(const Picture &) = delete;
  const PictureDraw draw;
  // Guards the fields that tests set and the host's callbacks read: pixels, size, changed flag,
  // sequence and render counts. The draw mode is constant and needs no lock; the texture is
  // touched only by the render and destroy callbacks.
  std::mutex mutex;
  cv::Mat pixels;
  // Set when new pixels are stored and cleared by the next render, which uploads them. Storing
  // pixels therefore needs no graphics context, and several changes between two renders cost one
  // upload.
  bool changed = false;
  gs_texture_t *texture = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  int rendersThisFrame = 0;
  std::vector<int> rendersPerFrame;
  // With a sequence, each tick shows its next picture, round and round.
  std::vector<cv::Mat> sequence;
  size_t nextInSequence = 0;
};

const char *picture_name(void *) {
  return "Test picture";
}
void *picture_create(obs_data_t *, obs_source_t *) {
  return new Picture(PictureDraw::Custom);
}
void *host_effect_picture_create(obs_data_t *, obs_source_t *) {
  return new Picture(PictureDraw::HostEffect);
}
// Textures may be destroyed only inside the graphics context, so it is entered just for that; the
// record itself goes last because it holds the texture pointer.
void picture_destroy(void *data) {
  auto *picture = static_cast<Picture *>(data);
  obs_enter_graphics();
  gs_texture_destroy(picture->texture);
  obs_leave_graphics();
  delete picture;
}
uint32_t picture_width(void *data) {
  auto *picture = static_cast<Picture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  return picture->width;
}
uint32_t picture_height(void *data) {
  auto *picture = static_cast<Picture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  return picture->height;
}
// The host ticks every source once per frame before the frame's renders: the renders counted
// so far belong to the frame before.
void picture_tick(void *data, float) {
  auto *picture = static_cast<Picture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  // The list gains one entry per tick, so the first entry holds whatever was rendered before the
  // first tick, and the renders of the running frame are absent until the next tick.
  picture->rendersPerFrame.push_back(picture->rendersThisFrame);
  picture->rendersThisFrame = 0;
  if (!picture->sequence.empty()) {
    // Three pictures A, B, C appear as A, B, C, A and so on: indices 0, 1, 2, then 3 % 3 = 0. The
    // assignment shares the stored pixels without copying them, so code that changes the picture
    // must replace the matrix and not write into it.
    picture->pixels = picture->sequence[picture->nextInSequence++ % picture->sequence.size()];
    picture->width = static_cast<uint32_t>(picture->pixels.cols);
    picture->height = static_cast<uint32_t>(picture->pixels.rows);
    picture->changed = true;
  }
}
void picture_render(void *data, gs_effect_t *hostEffect) {
  auto *picture = static_cast<Picture *>(data);
  {
    // The lock is held through the upload because a test thread could otherwise replace the pixels
    // while the texture is being made from them. It is dropped before drawing, which needs only
    // the texture.
    std::lock_guard<std::mutex> lock(picture->mutex);
    ++picture->rendersThisFrame;
    if (picture->changed) {
      gs_texture_destroy(picture->texture);
      // An empty picture leaves the pointer null, and the render then returns without drawing,
      // though it has already been counted.
      picture->texture = nullptr;
      if (!picture->pixels.empty()) {
        const uint8_t *levels[] = {picture->pixels.data};
        picture->texture =
            gs_texture_create(picture->width, picture->height, GS_BGRA, 1, levels, 0);
      }
      picture->changed = false;
    }
  }
  if (!picture->texture)
    return;
  if (picture->draw == PictureDraw::HostEffect) {
    // As the host's Image source draws: into the technique the caller has begun.
    gs_effect_set_texture(gs_effect_get_param_by_name(hostEffect, "image"), picture->texture);
    gs_draw_sprite(picture->texture, 0, 0, 0);
    return;
  }
  // With custom draw the host begins no technique, so the source fetches the default effect and
  // loops over its passes itself. Drawing needs the image parameter set beforehand.
  gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), picture->texture);
  while (gs_effect_loop(effect, "Draw"))
    gs_draw_sprite(picture->texture, 0, 0, 0);
}

// A video source that shows a floating-point RGBA picture in a colour space of its choosing.
struct FloatPicture {
  // As with the 8-bit picture, a test thread stores pixels and space under this mutex and the
  // render callback uploads them when the changed flag is set. No size is kept apart: it is read
  // from the matrix, so an empty one reports 0 x 0.
  std::mutex mutex;
  cv::Mat halves; // CV_16FC4, red first
  gs_color_space space = GS_CS_SRGB;
  bool changed = false;
  gs_texture_t *texture = nullptr;
};

const char *float_picture_name(void *) {
  return "Test floating-point picture";
}
void *float_picture_create(obs_data_t *, obs_source_t *) {
  return new FloatPicture;
}
void float_picture_destroy(void *data) {
  auto *picture = static_cast<FloatPicture *>(data);
  obs_enter_graphics();
  gs_texture_destroy(picture->texture);
  obs_leave_graphics();
  delete picture;
}
uint32_t float_picture_width(void *data) {
  auto *picture = static_cast<FloatPicture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  return static_cast<uint32_t>(picture->halves.cols);
}
uint32_t float_picture_height(void *data) {
  auto *picture = static_cast<FloatPicture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  return static_cast<uint32_t>(picture->halves.rows);
}
// Answers with the space the test chose, whatever spaces the caller prefers; any conversion is
// left to the host.
enum gs_color_space float_picture_color_space(void *data, size_t, const enum gs_color_space *) {
  auto *picture = static_cast<FloatPicture *>(data);
  std::lock_guard<std::mutex> lock(picture->mutex);
  return picture->space;
}
// Draws the linear values as they are: the host has made the current target of the space the
// source reported (converting it afterwards where its caller wanted another), a floating-point
// texture is sampled without any decoding, and a floating-point target stores them linear.
void float_picture_render(void *data, gs_effect_t *) {
  auto *picture = static_cast<FloatPicture *>(data);
  {
    std::lock_guard<std::mutex> lock(picture->mutex);
    if (picture->changed) {
      gs_texture_destroy(picture->texture);
      picture->texture = nullptr;
      if (!picture->halves.empty()) {
        const uint8_t *levels[] = {picture->halves.data};
        picture->texture = gs_texture_create(static_cast<uint32_t>(picture->halves.cols),
                                             static_cast<uint32_t>(picture->halves.rows),
                                             GS_RGBA16F, 1, levels, 0);
      }
      picture->changed = false;
    }
  }
  if (!picture->texture)
    return;
  // Into an 8-bit target the values are encoded as they are written.
  const bool previous = gs_framebuffer_srgb_enabled();
  gs_enable_framebuffer_srgb(true);
  gs_effect_t *effect = obs_get_base_effect(OBS_EFFECT_DEFAULT);
  gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), picture->texture);
  while (gs_effect_loop(effect, "Draw"))
    gs_draw_sprite(picture->texture, 0, 0, 0);
  // This switch belongs to the graphics context and not to the source, so leaving it on would
  // change how later drawing in the same frame is encoded.
  gs_enable_framebuffer_srgb(previous);
}

const char *async_picture_name(void *) {
  return "Test asynchronous picture";
}
// The source's own record is not used: frames go straight to the host.
void *async_picture_create(obs_data_t *, obs_source_t *source) {
  // Unbuffered, so that the host shows a pushed frame without first queueing it to smooth its
  // timing, and tests need not wait for a buffer to fill.
  obs_source_set_async_unbuffered(source, true);
  return source;
}
void async_picture_destroy(void *) {}

// Makes the four test source kinds known to the host. It has to run after the host has started and
// before a test creates a source by one of these ids.
void registerPictureSources() {
  obs_source_info info = {};
  info.id = PICTURE_ID;
  info.type = OBS_SOURCE_TYPE_INPUT;
  info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
  info.get_name = picture_name;
  info.create = picture_create;
  info.destroy = picture_destroy;
  info.get_width = picture_width;
  info.get_height = picture_height;
  info.video_tick = picture_tick;
  info.video_render = picture_render;
  obs_register_source(&info);

  // The second kind reuses the filled record: only id, flags and create function differ, and the
  // other callbacks work on the same Picture type. Without the custom-draw flag the host begins
  // its own effect before calling render and passes it in, which is what the HostEffect branch
  // draws with.
  info.id = HOST_EFFECT_PICTURE_ID;
  info.output_flags = OBS_SOURCE_VIDEO;
  info.create = host_effect_picture_create;
  obs_register_source(&info);

  obs_source_info floating = {};
  floating.id = FLOAT_PICTURE_ID;
  floating.type = OBS_SOURCE_TYPE_INPUT;
  floating.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW | OBS_SOURCE_SRGB;
  floating.get_name = float_picture_name;
  floating.create = float_picture_create;
  floating.destroy = float_picture_destroy;
  floating.get_width = float_picture_width;
  floating.get_height = float_picture_height;
  floating.video_render = float_picture_render;
  floating.video_get_color_space = float_picture_color_space;
  obs_register_source(&floating);

  obs_source_info async = {};
  async.id = ASYNC_PICTURE_ID;
  async.type = OBS_SOURCE_TYPE_INPUT;
  async.output_flags = OBS_SOURCE_ASYNC_VIDEO;
  async.get_name = async_picture_name;
  async.create = async_picture_create;
  async.destroy = async_picture_destroy;
  obs_register_source(&async);
}

// Opening maps the library and initialising runs its load function; both can fail, and each
// failure throws with the file's name. The caller's pointer is filled by the opening step, so
// initialisation must come second.
void loadModule(obs_module_t **module, const std::string &file, const std::string &data) {
  const int opened = obs_open_module(module, file.c_str(), data.c_str());
  if (opened != MODULE_SUCCESS)
    throw std::runtime_error("obs_open_module failed for " + file + ": " + std::to_string(opened));
  if (!obs_init_module(*module))
    throw std::runtime_error("obs_init_module failed for " + file);
}

Display *display = nullptr;

// The host never unloads a module's library, so a module's statics outlive the host. The
// FreeType 2 text module initialises its FreeType library with its first text source and frees
// it at unload without noting that it did: once a host has made a text source, a later host of
// the process that loads the module again would use and free the freed library. Later hosts
// therefore leave that module out.
bool textModuleSpent = false;
// Compared by content with the entries of HOST_MODULES, so the two spellings must stay equal;
// otherwise the module would be loaded again after it is spent and its sources would be refused as
// not loaded.
constexpr const char *TEXT_MODULE = "text-freetype2";

// Keeps every library loaded so far in memory for the rest of the process. The host unloads
// its graphics module and plug-ins at shutdown; pinned, their frames stay nameable in the leak
// checker's report, so its suppressions can tell the host's and the drivers' leaks from ours.
void pinLoadedLibraries() {
  // Names are gathered first and the libraries reopened only after the walk, so the loader's list
  // is not worked on from inside its own iteration. The main program is listed with an empty name
  // and is left out.
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *param) {
        if (info->dlpi_name && info->dlpi_name[0])
          static_cast<std::vector<std::string> *>(param)->push_back(info->dlpi_name);
        return 0;
      },
      &names);
  for (const auto &name : names)
    dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

} // namespace

// One capture for the whole process, built on first use and shared by successive hosts; lines of
// an earlier host stay in it until a test clears it.
LogCapture &log() {
  static LogCapture capture;
  return capture;
}

void LogCapture::add(int level, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, std::move(text)});
  }
  // Notifies after the lock is released, so a woken waiter can take the mutex at once. All waiters
  // are woken because they may be looking for different texts.
  changed_.notify_all();
}

// Returns a copy, so callers can go through the lines without the lock while other threads keep
// logging.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::errors() const {
  std::vector<std::string> result;
  for (const auto &line : lines())
    if (line.level == LOG_ERROR)
      result.push_back(line.text);
  return result;
}

std::vector<std::string> LogCapture::pluginLines() const {
  std::vector<std::string> result;
  const size_t prefix = std::strlen(PLUGIN_PREFIX);
  for (const auto &line : lines())
    if (line.text.compare(0, prefix, PLUGIN_PREFIX) == 0)
      result.push_back(line.text.substr(prefix));
  return result;
}

// Counts whole-line matches after the prefix is removed; the comparison adds 1 for a match and 0
// otherwise. A line that merely contains the text does not count.
int LogCapture::count(const std::string &text) const {
  int n = 0;
  for (const auto &line : pluginLines())
    n += line == text;
  return n;
}

int LogCapture::countStartingWith(const std::string &prefix) const {
  int n = 0;
  for (const auto &line : pluginLines())
    n += line.compare(0, prefix.size(), prefix) == 0;
  return n;
}

bool LogCapture::waitFor(const std::string &text, std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so being woken by unrelated lines does not prolong the wait. The
  // text is looked for once more after a timeout, so a line that arrived just at the end still
  // counts.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!contains(text)) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout)
      break;
  }
  return contains(text);
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::string builtPluginPath() {
  return SORRELCUT_PLUGIN_PATH;
}

std::string sourceDataPath() {
  return SORRELCUT_SOURCE_DATA_DIR;
}

Host::Host(const HostOptions &options) {
  // The connection is opened by the first host and kept for the process; later hosts reuse it.
  if (!display) {
    display = XOpenDisplay(nullptr);
    if (!display)
      throw std::runtime_error("no X display: run the tests under Xvfb (DISPLAY is unset)");
  }
  // Installed before the host starts, so that messages of its start-up and of module loading are
  // captured too.
  base_set_log_handler(logHandler, nullptr);

  // mkdtemp replaces the six X characters in place, so the pattern must be a writable array and
  // not a pointer to a literal. Each host thus gets a folder of its own.
  char pattern[] = "/tmp/sorrelcut-host-XXXXXX";
  if (!mkdtemp(pattern))
    throw std::runtime_error("cannot create a temporary folder");
  tempDir_ = pattern;
  // The settings file has to lie in the module's configuration folder before the plug-in is loaded
  // at the end of the constructor, or its load function could not find it.
  if (!options.configIni.empty()) {
    std::filesystem::create_directories(moduleConfigDir());
    std::ofstream(moduleConfigDir() / "config.ini") << options.configIni;
  }

  // Before the host starts, as the OBS app does, so that the entries of its graphics thread
  // are recorded too; a later Host finds it running. The profiler keeps the names its entries
  // were started with, and the host names its threads' entries in the store it is given; like
  // the OBS app, the process keeps one store for as long as the profiler runs (a store the host
  // made itself would be freed at its shutdown, and a later Host's snapshot would read the old
  // entries' names from freed memory).
  profiler_start();
  static profiler_name_store_t *const nameStore = profiler_name_store_create();
  // Profiler counts run on from host to host within a process; this snapshot is the zero point
  // that profiledCalls subtracts.
  profileAtStart_ = profile_snapshot_create();

  // Platform and display must be set before the host is started and its video reset, since the
  // graphics module is created on them.
  obs_set_nix_platform(OBS_NIX_PLATFORM_X11_EGL);
  obs_set_nix_platform_display(display);
  const std::string configPath = (tempDir_ / "plugin_config").string() + "/";
  if (!obs_startup("en-US", configPath.c_str(), nameStore))
    throw std::runtime_error("obs_startup failed");

  obs_video_info video = {};
  video.graphics_module = SORRELCUT_GRAPHICS_MODULE;
  video.fps_num = options.fps;
  video.fps_den = 1;
  // Base and output size are the same, so the host's main output is not rescaled. With a
  // denominator of 1 the frame rate is a whole number of frames per second.
  video.base_width = video.output_width = options.width;
  video.base_height = video.output_height = options.height;
  video.output_format = options.outputFormat;
  video.colorspace = options.colorspace;
  video.range = VIDEO_RANGE_FULL;
  video.scale_type = OBS_SCALE_BILINEAR;
  video.gpu_conversion = true;
  const int reset = obs_reset_video(&video);
  if (reset != OBS_VIDEO_SUCCESS)
    throw std::runtime_error("obs_reset_video failed: " + std::to_string(reset));

  registerPictureSources();

  obs_enter_graphics();
  // BGRA matches OpenCV's channel order, so rows read back from this target can be taken as
  // CV_8UC4 without swapping channels.
  texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
  obs_leave_graphics();
  // From here on the graphics thread calls draw() every frame, so the render target it uses has to
  // exist already.
  obs_add_main_render_callback(drawCallback, this);

  if (options.loadHostModules) {
    for (const char *name : HOST_MODULES) {
      const bool text = std::strcmp(name, TEXT_MODULE) == 0;
      if (text && textModuleSpent)
        continue;
      obs_module_t *module = nullptr;
      loadModule(&module, std::string(HOST_MODULE_DIR) + "/" + name + ".so",
                 std::string(HOST_MODULE_DATA_DIR) + "/" + name);
      // Accumulates over the loop: a plain assignment would be overwritten with false by the
      // modules loaded after the text module.
      textModuleLoaded_ = textModuleLoaded_ || text;
    }
  }

  if (options.loadPlugin) {
    const std::string plugin = options.pluginPath.empty() ? builtPluginPath() : options.pluginPath;
    const std::string data = options.dataPath.empty() ? sourceDataPath() : options.dataPath;
    loadModule(&module_, plugin, data);
  }
}

namespace {

void noTask(void *) {}

bool countSource(void *count, obs_source_t *) {
  ++*static_cast<size_t *>(count);
  return true;
}

} // namespace

// libobs destroys a released source on a task thread of its own, and a destroy can release more
// sources (a scene its items' sources, a source its filters). The shutdown unloads the modules
// without waiting for that thread, and obs_wait_for_destroy_queue waits for it only in a host with
// audio, which this one has not; a text source destroyed after its module freed the FreeType
// library crashes in FT_Done_Face. A source leaves the host's list before its destroy is queued,
// so once the list is empty one task queued behind them all runs after the last destroy.
void Host::waitForReleasedSources() {
  constexpr int MAX_ROUNDS = 10000;
  for (int round = 0; round < MAX_ROUNDS; ++round) {
    size_t count = 0;
    obs_enum_all_sources(countSource, &count);
    // The last argument makes the call block until the task has run. One round may not suffice,
    // because a destroy can release further sources, so the count is taken afresh each time. After
    // 10000 rounds with at least a millisecond's sleep each, some ten seconds, it gives up with a
    // message and does not throw, as the destructor calls it.
    obs_queue_task(OBS_TASK_DESTROY, noTask, nullptr, true);
    if (count == 0)
      return;
    // The video thread may still hold a source it is drawing; let it finish the frame.
    os_sleep_ms(1);
  }
  std::fprintf(stderr, "harness: sources are still alive at shutdown; a test holds a reference\n");
}

// Must run inside the graphics context, with a target that was reset since its last use: beginning
// an already rendered target fails, and then draw is not called and false is returned.
bool drawIntoTexrender(gs_texrender_t *target, uint32_t width, uint32_t height,
                       const std::function<void()> &draw) {
  if (!gs_texrender_begin(target, width, height))
    return false;
  vec4 clear;
  vec4_zero(&clear);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
  gs_blend_state_push();
  // One and zero make drawn pixels replace the cleared ones, alpha included. With usual alpha
  // blending a colour of 0.8 at alpha 0.5 would be stored as 0.4, and tests would not see what the
  // source put out.
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  draw();
  gs_blend_state_pop();
  gs_texrender_end(target);
  return true;
}

int livePictures() {
  return livePictureCount.load();
}

void Host::releaseSources() {
  // The output channel holds a reference of its own, so it is emptied first; otherwise the shown
  // source would stay alive and the wait below would run to its limit.
  obs_set_output_source(0, nullptr);
  // Last made, first released: filters, scenes and groups let go before the sources they were
  // built on.
  for (auto it = sources_.rbegin(); it != sources_.rend(); ++it)
    obs_source_release(*it);
  sources_.clear();
  waitForReleasedSources();
}

Host::~Host() {
  // The callback goes first, so that no frame can use the render targets while they are destroyed.
  // Sources are released while the host and its modules are still up, because their destroy
  // callbacks live there, and libraries are pinned before the shutdown unloads them.
  obs_remove_main_render_callback(drawCallback, this);
  releaseSources();
  obs_enter_graphics();
  gs_stagesurface_destroy(stagesurf_);
  gs_texrender_destroy(texrender_);
  gs_stagesurface_destroy(floatStagesurf_);
  gs_texrender_destroy(floatTexrender_);
  obs_leave_graphics();
  pinLoadedLibraries();
  obs_shutdown();
  profile_snapshot_free(profileAtStart_);
  std::error_code ignored;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(tempDir_, ignored);
}

namespace {

struct ProfiledCount {
  const char *name;
  uint64_t calls = 0;
};

// The profiler's entries form a tree and one name can occur under several parents; the function
// calls itself for the children and adds up all matches. Returning true keeps the enumeration
// going.
bool countProfiled(void *context, profiler_snapshot_entry_t *entry) {
  auto *count = static_cast<ProfiledCount *>(context);
  if (std::strcmp(profiler_snapshot_entry_name(entry), count->name) == 0)
    count->calls += profiler_snapshot_entry_overall_count(entry);
  profiler_snapshot_enumerate_children(entry, countProfiled, context);
  return true;
}

uint64_t profiledCallsIn(profiler_snapshot_t *snapshot, const char *name) {
  ProfiledCount count{name};
  profiler_snapshot_enumerate_roots(snapshot, countProfiled, &count);
  return count.calls;
}

} // namespace

uint64_t Host::profiledCalls(const char *name) const {
  profiler_snapshot_t *now = profile_snapshot_create();
  const uint64_t calls = profiledCallsIn(now, name);
  profile_snapshot_free(now);
  // Only calls since this host was constructed are reported: 150 now and 120 in the first snapshot
  // give 30.
  return calls - profiledCallsIn(profileAtStart_, name);
}

std::filesystem::path Host::moduleConfigDir() const {
  return tempDir_ / "plugin_config" / "obs-sorrelcut";
}

obs_source_t *Host::createPicture(const cv::Mat &bgra, const char *name, PictureDraw draw) {
  obs_source_t *source = createSource(
      draw == PictureDraw::Custom ? PICTURE_ID : HOST_EFFECT_PICTURE_ID, nullptr, name);
  setPicture(source, bgra);
  return source;
}

// The source must come from createPicture, since its data is cast to Picture unchecked. The clone
// detaches the picture from the caller's matrix and also packs its rows, as the upload passes no
// row length. While a sequence is set, the next tick replaces this picture.
void Host::setPicture(obs_source_t *source, const cv::Mat &bgra) {
  CV_Assert(bgra.empty() || bgra.type() == CV_8UC4);
  auto *picture = static_cast<Picture *>(obs_obj_get_data(source));
  std::lock_guard<std::mutex> lock(picture->mutex);
  picture->pixels = bgra.clone();
  picture->width = static_cast<uint32_t>(bgra.cols);
  picture->height = static_cast<uint32_t>(bgra.rows);
  picture->changed = true;
}

// Takes effect at the next tick, starting with the first picture. The pictures must share the
// first one's size. An empty sequence ends the cycling and leaves the last picture shown.
void Host::setPictureSequence(obs_source_t *source, const std::vector<cv::Mat> &sequence) {
  auto *picture = static_cast<Picture *>(obs_obj_get_data(source));
  std::lock_guard<std::mutex> lock(picture->mutex);
  picture->sequence.clear();
  for (const cv::Mat &bgra : sequence) {
    CV_Assert(bgra.type() == CV_8UC4 && bgra.size() == sequence.front().size());
    picture->sequence.push_back(bgra.clone());
  }
  picture->nextInSequence = 0;
}

std::vector<int> Host::rendersPerFrame(obs_source_t *source) {
  auto *picture = static_cast<Picture *>(obs_obj_get_data(source));
  std::lock_guard<std::mutex> lock(picture->mutex);
  return picture->rendersPerFrame;
}

obs_source_t *Host::createFloatPicture(const cv::Mat &rgba, gs_color_space space,
                                       const char *name) {
  obs_source_t *source = createSource(FLOAT_PICTURE_ID, nullptr, name);
  setFloatPicture(source, rgba, space);
  return source;
}

// Converts to half floats, the format of the texture, so values come back rounded: 0.1 returns as
// about 0.09998. The source must come from createFloatPicture.
void Host::setFloatPicture(obs_source_t *source, const cv::Mat &rgba, gs_color_space space) {
  CV_Assert(rgba.empty() || rgba.type() == CV_32FC4);
  auto *picture = static_cast<FloatPicture *>(obs_obj_get_data(source));
  std::lock_guard<std::mutex> lock(picture->mutex);
  if (rgba.empty())
    picture->halves.release();
  else
    rgba.convertTo(picture->halves, CV_16F);
  picture->space = space;
  picture->changed = true;
}

obs_source_t *Host::createAsyncPicture(const char *name) {
  return createSource(ASYNC_PICTURE_ID, nullptr, name);
}

void Host::pushFrame(obs_source_t *source, const cv::Mat &bgra) {
  CV_Assert(bgra.type() == CV_8UC4);
  obs_source_frame frame = {};
  frame.data[0] = bgra.data;
  // The real row step is passed on, so a cut-out of a larger matrix works without being copied
  // first.
  frame.linesize[0] = static_cast<uint32_t>(bgra.step);
  frame.width = static_cast<uint32_t>(bgra.cols);
  frame.height = static_cast<uint32_t>(bgra.rows);
  frame.format = VIDEO_FORMAT_BGRA;
  frame.full_range = true;
  frame.timestamp = os_gettime_ns();
  // The host copies the frame before it returns.
  obs_source_output_video(source, &frame);
}

// The host object keeps the reference made here and releases it with the others, so tests must not
// release the returned pointer or use it after releaseSources.
obs_source_t *Host::createSource(const char *id, obs_data_t *settings, const char *name) {
  obs_source_t *source = obs_source_create_private(id, name, settings);
  if (!source)
    throw std::runtime_error(std::string("cannot create source ") + id);
  sources_.push_back(source);
  return source;
}

obs_source_t *Host::createImageSource(const std::string &file, const char *name) {
  obs_data_t *settings = obs_data_create();
  obs_data_set_string(settings, "file", file.c_str());
  obs_source_t *source = createSource("image_source", settings, name);
  obs_data_release(settings);
  return source;
}

obs_source_t *Host::createTextSource(const std::string &text, int size, uint32_t colour,
                                     const char *name) {
  if (!textModuleLoaded_)
    throw std::runtime_error(
        textModuleSpent ? "the host's text module cannot be loaded again after a host of this "
                          "process made a text source: run this case in a process of its own "
                          "(ctest does)"
                        : "the host's text module is not loaded (HostOptions::loadHostModules)");
  // Marked before the source is created, so later hosts skip the module even if the creation
  // fails.
  textModuleSpent = true;
  obs_data_t *font = obs_data_create();
  obs_data_set_string(font, "face", "DejaVu Sans");
  obs_data_set_string(font, "style", "Book");
  obs_data_set_int(font, "size", size);
  obs_data_set_int(font, "flags", 0);
  obs_data_t *settings = obs_data_create();
  obs_data_set_obj(settings, "font", font);
  obs_data_set_string(settings, "text", text.c_str());
  obs_data_set_int(settings, "color1", colour);
  // The two colours are the ends of the text's gradient; giving both the same value yields an even
  // colour.
  obs_data_set_int(settings, "color2", colour);
  obs_source_t *source = createSource("text_ft2_source_v2", settings, name);
  obs_data_release(settings);
  obs_data_release(font);
  return source;
}

obs_source_t *Host::createColourSource(uint32_t colour, uint32_t width, uint32_t height,
                                       const char *name) {
  obs_data_t *settings = obs_data_create();
  obs_data_set_int(settings, "color", colour);
  obs_data_set_int(settings, "width", width);
  obs_data_set_int(settings, "height", height);
  obs_source_t *source = createSource("color_source_v3", settings, name);
  obs_data_release(settings);
  return source;
}

obs_source_t *Host::createMediaSource(const std::string &file, bool looping, const char *name) {
  obs_data_t *settings = obs_data_create();
  obs_data_set_bool(settings, "is_local_file", true);
  obs_data_set_string(settings, "local_file", file.c_str());
  obs_data_set_bool(settings, "looping", looping);
  // Software decoding keeps the result independent of the machine's video hardware, and the file
  // stays open while the source is not shown.
  obs_data_set_bool(settings, "hw_decode", false);
  obs_data_set_bool(settings, "close_when_inactive", false);
  obs_source_t *source = createSource("ffmpeg_source", settings, name);
  obs_data_release(settings);
  return source;
}

obs_source_t *Host::createScene(obs_source_t *content, const char *name) {
  obs_scene_t *scene = obs_scene_create_private(name);
  if (!scene)
    throw std::runtime_error("cannot create a scene");
  // The scene's source is not given an extra reference: the one from creating the scene is what
  // gets released later. It is stored before the content is added, so it is released even if
  // adding fails.
  sources_.push_back(obs_scene_get_source(scene));
  if (!obs_scene_add(scene, content))
    throw std::runtime_error("cannot add a source to a scene");
  return obs_scene_get_source(scene);
}

// A group exists only as an item of a scene, so a holder scene is made around it. The returned
// group source gets its own reference, stored after the holder's.
obs_source_t *Host::createGroup(obs_source_t *content, const char *name) {
  obs_scene_t *scene = obs_scene_create_private("group holder");
  if (!scene)
    throw std::runtime_error("cannot create a scene");
  sources_.push_back(obs_scene_get_source(scene));
  obs_sceneitem_t *item = obs_scene_add(scene, content);
  if (!item)
    throw std::runtime_error("cannot add a source to a scene");
  obs_sceneitem_t *group = obs_scene_insert_group(scene, name, &item, 1);
  if (!group)
    throw std::runtime_error("cannot create a group");
  obs_source_t *source = obs_source_get_ref(obs_sceneitem_get_source(group));
  sources_.push_back(source);
  return source;
}

// The target and this object each hold the filter, so it survives in the list even if a test
// removes it from its target.
obs_source_t *Host::addFilter(obs_source_t *target, const char *id, obs_data_t *settings,
                              const char *name) {
  obs_source_t *filter = obs_source_create_private(id, name, settings);
  if (!filter)
    throw std::runtime_error(std::string("cannot create filter ") + id);
  obs_source_filter_add(target, filter);
  sources_.push_back(filter);
  return filter;
}

obs_source_t *Host::addCropPad(obs_source_t *target, int left, int top, int right, int bottom) {
  obs_data_t *settings = obs_data_create();
  // Relative means the four numbers are margins taken off the edges: left 10 and right 20 turn a
  // width of 640 into 610.
  obs_data_set_bool(settings, "relative", true);
  obs_data_set_int(settings, "left", left);
  obs_data_set_int(settings, "top", top);
  obs_data_set_int(settings, "right", right);
  obs_data_set_int(settings, "bottom", bottom);
  obs_source_t *filter = addFilter(target, "crop_filter", settings, "Crop/Pad");
  obs_data_release(settings);
  return filter;
}

obs_source_t *Host::addHueShift(obs_source_t *target, double degrees) {
  obs_data_t *settings = obs_data_create();
  obs_data_set_double(settings, "hue_shift", degrees);
  obs_source_t *filter = addFilter(target, "color_filter_v2", settings, "Color Correction");
  obs_data_release(settings);
  return filter;
}

void Host::show(obs_source_t *source) {
  obs_set_output_source(0, source);
}

// Blocks until the graphics thread has drawn the source in the given number of frames and returns
// the last one; the wait gives up the mutex, so draw() can take it. With 3 frames the count goes
// 2, 1, 0 and only the third is kept. A count of 0 returns the previous capture at once. Must not
// be called on the graphics thread, which would wait for itself.
cv::Mat Host::renderFrames(obs_source_t *source, int frames) {
  std::unique_lock<std::mutex> lock(mutex_);
  captureSource_ = source;
  captureRemaining_ = frames;
  captureFloat_ = false;
  if (!frameDone_.wait_for(lock, std::chrono::seconds(60), [&] { return captureRemaining_ <= 0; }))
    throw std::runtime_error("the host's graphics loop stopped");
  captureSource_ = nullptr;
  return captured_.clone();
}

// Works like renderFrames but returns 32-bit float RGBA, drawn into a target of the given colour
// space; the flag is reset at the end.
cv::Mat Host::renderFramesIn(obs_source_t *source, gs_color_space space, int frames) {
  std::unique_lock<std::mutex> lock(mutex_);
  captureSource_ = source;
  captureRemaining_ = frames;
  captureFloat_ = true;
  captureSpace_ = space;
  if (!frameDone_.wait_for(lock, std::chrono::seconds(60), [&] { return captureRemaining_ <= 0; }))
    throw std::runtime_error("the host's graphics loop stopped");
  captureSource_ = nullptr;
  captureFloat_ = false;
  return captured_.clone();
}

void Host::onGraphicsThread(std::function<void()> fn) {
  std::unique_lock<std::mutex> lock(mutex_);
  pending_.push_back(std::move(fn));
  // The ticket is the function's position among all ever queued. If four were queued before, it is
  // 5, and the wait ends once five have run. The function itself is called without the mutex held.
  const uint64_t target = ++queued_;
  if (!frameDone_.wait_for(lock, std::chrono::seconds(60), [&] { return executed_ >= target; }))
    throw std::runtime_error("the host's graphics loop stopped");
}

// Runs on the graphics thread from draw(). A source without a size, or a target or surface that
// cannot be used, gives an empty matrix. The target is made on first use, so hosts that never ask
// for floats do not pay for it.
cv::Mat Host::captureFloat(obs_source_t *source, gs_color_space space) {
  const uint32_t width = obs_source_get_width(source);
  const uint32_t height = obs_source_get_height(source);
  if (!width || !height)
    return cv::Mat();
  if (!floatTexrender_)
    floatTexrender_ = gs_texrender_create(GS_RGBA16F, GS_ZS_NONE);
  gs_texrender_reset(floatTexrender_);
  if (!gs_texrender_begin_with_color_space(floatTexrender_, width, height, space))
    return cv::Mat();
  vec4 clear;
  vec4_zero(&clear);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  gs_ortho(0.0f, float(width), 0.0f, float(height), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  // Tells sources that the target takes linear values; the earlier setting is put back afterwards
  // because it is shared by the rest of the frame.
  const bool linear = gs_set_linear_srgb(true);
  obs_source_video_render(source);
  gs_set_linear_srgb(linear);
  gs_blend_state_pop();
  gs_texrender_end(floatTexrender_);

  // A staging surface has a fixed size and must match the target it copies from, so it is rebuilt
  // when the source's size changes and reused otherwise.
  if (floatStagesurf_ && (gs_stagesurface_get_width(floatStagesurf_) != width ||
                          gs_stagesurface_get_height(floatStagesurf_) != height)) {
    gs_stagesurface_destroy(floatStagesurf_);
    floatStagesurf_ = nullptr;
  }
  if (!floatStagesurf_)
    floatStagesurf_ = gs_stagesurface_create(width, height, GS_RGBA16F);
  gs_stage_texture(floatStagesurf_, gs_texrender_get_texture(floatTexrender_));
  uint8_t *data = nullptr;
  uint32_t linesize = 0;
  cv::Mat captured;
  if (gs_stagesurface_map(floatStagesurf_, &data, &linesize)) {
    // The temporary matrix only wraps the mapped memory with its row length; converting writes
    // into a fresh buffer, so the result stays valid after unmapping.
    cv::Mat(int(height), int(width), CV_16FC4, data, linesize).convertTo(captured, CV_32F);
    gs_stagesurface_unmap(floatStagesurf_);
  }
  return captured;
}

void Host::drawCallback(void *param, uint32_t, uint32_t) {
  static_cast<Host *>(param)->draw();
}

// Serves one frame in three steps: take the requests under the lock, work without it, then publish
// under it. Queued functions run before the capture, so a change made by one shows in the same
// frame's picture.
void Host::draw() {
  std::vector<std::function<void()>> pending;
  obs_source_t *source = nullptr;
  bool floating = false;
  gs_color_space space = GS_CS_SRGB;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping empties the shared queue in one step; functions queued while these run wait for the
    // next frame.
    pending.swap(pending_);
    if (captureRemaining_ > 0)
      source = captureSource_;
    floating = captureFloat_;
    space = captureSpace_;
  }
  for (auto &fn : pending)
    fn();

  cv::Mat captured;
  if (source && floating) {
    captured = captureFloat(source, space);
  } else if (source) {
    const uint32_t width = obs_source_get_width(source);
    const uint32_t height = obs_source_get_height(source);
    // Without the reset the target would still count as rendered from the last capture, and
    // beginning it again would fail.
    gs_texrender_reset(texrender_);
    if (width && height &&
        drawIntoTexrender(texrender_, width, height, [&] { obs_source_video_render(source); })) {
      if (stagesurf_ && (gs_stagesurface_get_width(stagesurf_) != width ||
                         gs_stagesurface_get_height(stagesurf_) != height)) {
        gs_stagesurface_destroy(stagesurf_);
        stagesurf_ = nullptr;
      }
      if (!stagesurf_)
        stagesurf_ = gs_stagesurface_create(width, height, GS_BGRA);
      gs_stage_texture(stagesurf_, gs_texrender_get_texture(texrender_));
      uint8_t *data = nullptr;
      uint32_t linesize = 0;
      if (gs_stagesurface_map(stagesurf_, &data, &linesize)) {
        // The clone is needed because the mapped memory may be used only until the unmap just
        // below.
        captured = cv::Mat(int(height), int(width), CV_8UC4, data, linesize).clone();
        gs_stagesurface_unmap(stagesurf_);
      }
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted only after the functions have run, so a waiting caller can rely on their effects.
    executed_ += pending.size();
    // Counts down only if this frame saw the request at its start, so one that arrives midway gets
    // its full number of frames. A source without a size still counts, and the stored capture is
    // then empty.
    if (source && --captureRemaining_ == 0)
      captured_ = captured;
  }
  frameDone_.notify_all();
}

} // namespace sorrelcut::test
