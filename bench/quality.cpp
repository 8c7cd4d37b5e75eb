// sorrelcut-quality: how good each installed segmentation network's mask is, through the real
// headless host with the filter's default settings (only the network chosen): on exactly
// labelled composites and sequences, and on photographs against the matte of an independent
// network used as a measuring instrument.
//
//   tests/run-with-display.sh build/bench/sorrelcut-quality [--out=DIR] [--runs=N]
//       [--networks=NAME,...] [--set=KEY=VALUE]... [--seed=N] [--composites=N]
//
// --runs: bare runs per network (the median is reported); --networks: only these networks
// (names as in the table, comma-separated); --set: a setting other than its default (a number,
// true or false; repeatable), e.g. --set=contour_filter=0.0 to see the network's own mask;
// --seed: the seed of the composites and the sequences' noise; --composites: composites per
// frame size (36).
//
// Pictures: photographs of Debian's packages (python3-skimage, opencv-doc, python-matplotlib-data),
// read where the packages put them; none is copied into the project. The reference matte comes
// from ISNet (scripts/fetch-isnet.sh fetches it into the cache folder; AGPL-3.0, so it runs here
// in a session of this program and never in the plug-in).
//
// Composites (bench/composites.h): the people of the photographs with people, cut out with the
// reference matte, pasted over the photographs without people at 640 x 360 and 1280 x 720, far
// (under 5 % of the frame), at mid distance and close, one or two at a time; the label is the
// alpha they were pasted with. The cut-outs are checked by eye on DIR/cutouts.png; one whose
// matte is plainly wrong is listed with the reason and not used. The composites and their labels
// are written to the cache folder (quality/composites-SEED/). Per network: IoU with the label,
// boundary F, the share of composites whose mask is empty, the people missed, the share marked
// person on the photographs without people fitted to both frame sizes.
//
// Sequences, 1280 x 720 frames pushed to an asynchronous source of the host one per frame of its
// loop, as a camera delivers them: a person entering (computed masks until the person is found),
// leaving by a hard cut to the empty room and by walking out (computed masks until the person is
// gone from the mask), standing still after moving with and without camera noise (network runs
// per still second, the similarity skip on as by default), two people.
//
// The photographs (the table kept from before the composites): IoU and boundary F at 2 and 5 px
// against the reference on the photographs with people, the share marked person on those without;
// on a picture panned 2 px per frame, the share of mask pixels that change from frame to frame
// once the pan is undone, the frames where more than 0.5 % of the person changes away from its
// edge, and how many frames the mask trails the picture. Last the bare session run at 1 thread,
// all networks in the same process one after the other.
//
// Writes the tables (DIR/quality.md), one contact sheet per photograph (DIR/sheet-<picture>.png)
// and per network of its composites' masks (DIR/composites-<network>.png). Takes several minutes
// per network; not part of the test suite.

#include <obs.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/harness/obs_host.h"
#include "host/profiled-scope.h"
#include "segmentation/background-filter.h"
#include "segmentation/person-zoom.h"
#include "segmentation/background-settings.h"
#include "bare-session.h"
#include "bench-support.h"
#include "composites.h"
#include "inference/ort-env.h"

namespace fs = std::filesystem;
using sorrelcut::test::Host;
namespace q = sorrelcut::quality;

namespace {

constexpr const char *SEGMENTATION_ID = "sorrelcut_segmentation_filter";
// The last of the option lines the filter logs once its network is in place.
constexpr const char *READY_LINE = "  Model file path: ";
constexpr const char *SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/";
constexpr const char *OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data/";
constexpr const char *OPENCV_HTML = "/usr/share/doc/opencv-doc/opencv4/html/";
constexpr const char *MATPLOTLIB = "/usr/share/matplotlib/mpl-data/sample_data/";
constexpr uint64_t DEFAULT_SEED = 20240611;

struct Picture {
  std::string name;
  std::string path;
  std::string origin;
  bool people;
  // Why the reference matte is not used for this picture (it is plainly wrong there), or empty.
  std::string leftOut;
};

const std::string SKIMAGE_ORIGIN = "scikit-image's data (python3-skimage)";
const std::string OPENCV_ORIGIN = "OpenCV's samples (opencv-doc)";

// The photographs of the table kept from before the composites.
std::vector<Picture> pictures() {
  const std::string skimage = SKIMAGE, data = OPENCV_DATA, html = OPENCV_HTML;
  return {
      {"astronaut", skimage + "astronaut.png", SKIMAGE_ORIGIN, true, ""},
      {"cameraman", skimage + "camera.png", SKIMAGE_ORIGIN, true, ""},
      {"footballer", data + "messi5.jpg", OPENCV_ORIGIN, true, ""},
      {"two-players", data + "basketball1.png", OPENCV_ORIGIN, true, ""},
      {"portrait", html + "face_swapped.jpg", OPENCV_ORIGIN, true, ""},
      {"cat", skimage + "chelsea.png", SKIMAGE_ORIGIN, false, ""},
      {"coffee", skimage + "coffee.png", SKIMAGE_ORIGIN, false, ""},
      {"desk", data + "stuff.jpg", OPENCV_ORIGIN, false, ""},
      {"building", data + "home.jpg", OPENCV_ORIGIN, false, ""},
      {"fruit", data + "fruits.jpg", OPENCV_ORIGIN, false, ""},
  };
}

// A photograph whose people are cut out for the composites.
struct PeoplePhoto {
  std::string name;
  std::string path;
  int people;
  // Polygons (in the photograph's pixels) left out of the cut-out: things held, not the person.
  std::vector<std::vector<cv::Point>> leaveOut;
  // Why a cut-out is not used (its matte plainly wrong, the person not whole), by cut-out name.
  std::map<std::string, std::string> wrong;
};

std::vector<PeoplePhoto> peoplePhotos() {
  const std::string skimage = SKIMAGE, data = OPENCV_DATA, html = OPENCV_HTML,
                    matplotlib = MATPLOTLIB;
  return {
      // Her helmet, held before her, is left out.
      {"astronaut",
       skimage + "astronaut.png",
       1,
       {{{281, 440},
         {296, 388},
         {338, 352},
         {400, 344},
         {452, 358},
         {492, 398},
         {512, 436},
         {512, 512},
         {276, 512}}},
       {}},
      // The tripod's legs are left out; the camera he holds to his eye stays.
      {"cameraman",
       skimage + "camera.png",
       1,
       {{{266, 255}, {318, 255}, {425, 512}, {222, 512}}},
       {}},
      {"footballer", data + "messi5.jpg", 1, {}, {}},
      {"two-players",
       data + "basketball1.png",
       2,
       {},
       {{"two-players-2", "cut off by the photograph's right edge, a chair before him"}}},
      // (face_swapped.jpg, the portrait of the photographs' table, is this man's photograph
      // with another face: one of the two is enough.)
      {"smiling-man", html + "227943776_1.jpg", 1, {}, {}},
      {"bearded-man", html + "230501201_1.jpg", 1, {}, {}},
      {"grace-hopper", matplotlib + "grace_hopper.jpg", 1, {}, {}},
  };
}

// Photographs without people: the backgrounds of the composites and the person-free frames.
std::vector<std::pair<std::string, std::string>> personFreePhotos() {
  const std::string skimage = SKIMAGE, data = OPENCV_DATA, html = OPENCV_HTML;
  return {
      {"garage", skimage + "motorcycle_left.png"},
      {"shelf", html + "astra_color.jpg"},
      {"aloe", data + "aloeL.jpg"},
      {"street", data + "leuvenA.jpg"},
      {"hotel", data + "building.jpg"},
      {"building", data + "home.jpg"},
      {"rocket", skimage + "rocket.jpg"},
      {"coffee", skimage + "coffee.png"},
      {"desk", data + "stuff.jpg"},
      {"boxes", data + "box_in_scene.png"},
      {"graffiti", data + "graf1.png"},
      {"cat", skimage + "chelsea.png"},
      {"fruit", data + "fruits.jpg"},
      {"baboon", data + "baboon.jpg"},
  };
}

cv::Mat readBGR(const std::string &path) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty())
    throw std::runtime_error("cannot read " + path + " (scripts/setup.sh installs its package)");
  return bgr;
}

cv::Mat toBGRA(const cv::Mat &bgr) {
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

std::string cacheFolder() {
  if (const char *own = std::getenv("SORRELCUT_CACHE"))
    return own;
  if (const char *xdg = std::getenv("XDG_CACHE_HOME"))
    return std::string(xdg) + "/obs-sorrelcut";
  return std::string(std::getenv("HOME") ? std::getenv("HOME") : ".") + "/.cache/obs-sorrelcut";
}

// ISNet in its own session: the picture stretched to 1024 x 1024, (v - 128) / 256 per RGB
// channel, the matte (output "output") stretched back. Mattes are kept in the cache folder,
// 8-bit, by picture name.
class ReferenceMatte {
public:
  explicit ReferenceMatte(const std::string &network)
      : env_(makePrivateOrtEnv(ORT_LOGGING_LEVEL_ERROR, "sorrelcut-quality-reference")),
        network_(network), folder_(fs::path(network).parent_path() / "mattes") {
    fs::create_directories(folder_);
  }

  // 8-bit matte (255 = foreground) at the picture's size.
  cv::Mat matte(const std::string &name, const cv::Mat &bgr) {
    const fs::path cached = folder_ / (name + ".png");
    cv::Mat stored = cv::imread(cached.string(), cv::IMREAD_GRAYSCALE);
    if (!stored.empty() && stored.size() == bgr.size())
      return stored;
    if (!session_) {
      Ort::SessionOptions options;
      options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
      options.SetIntraOpNumThreads(4);
      session_ = std::make_unique<Ort::Session>(env_, network_.c_str(), options);
    }
    constexpr int SIZE = 1024;
    cv::Mat rgb, resized;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    cv::resize(rgb, resized, cv::Size(SIZE, SIZE), 0, 0, cv::INTER_LINEAR);
    std::vector<float> input(3 * SIZE * SIZE);
    for (int y = 0; y < SIZE; ++y)
      for (int x = 0; x < SIZE; ++x)
        for (int c = 0; c < 3; ++c)
          input[size_t(c) * SIZE * SIZE + size_t(y) * SIZE + size_t(x)] =
              (resized.at<cv::Vec3b>(y, x)[c] - 128.0f) / 256.0f;
    const int64_t shape[4] = {1, 3, SIZE, SIZE};
    const Ort::MemoryInfo memory =
        Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
    Ort::Value tensor =
        Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), shape, 4);
    const char *inputName = "input";
    const char *outputName = "output";
    std::vector<Ort::Value> out =
        session_->Run(Ort::RunOptions{nullptr}, &inputName, &tensor, 1, &outputName, 1);
    const cv::Mat matte(SIZE, SIZE, CV_32F, out[0].GetTensorMutableData<float>());
    cv::Mat back, bytes;
    cv::resize(matte, back, bgr.size(), 0, 0, cv::INTER_LINEAR);
    back.convertTo(bytes, CV_8U, 255.0);
    cv::imwrite(cached.string(), bytes);
    return bytes;
  }

private:
  Ort::Env env_;
  std::string network_;
  fs::path folder_;
  std::unique_ptr<Ort::Session> session_;
};

int pluginLines(const std::string &text) {
  return sorrelcut::test::log().count(text);
}

// Waits (while the host's loop runs) until the plug-in has logged `text` more than `before`
// times; false after `seconds`.
bool waitForMore(const std::string &text, int before, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (pluginLines(text) <= before) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One segmentation filter with default settings and `model` on a source of the host: a picture
// (drawn by the host every frame) or an asynchronous source (frames pushed one at a time, as a
// camera gives them). Removed and released with this object.
class FilterRun {
public:
  // `changed`: settings other than the defaults, "key=value" (numbers, true or false).
  FilterRun(Host &host, const std::string &model, const std::vector<std::string> &changed,
            bool asynchronous, const cv::Mat &firstBGRA)
      : host_(host), asynchronous_(asynchronous),
        publishedBefore_(host.profiledCalls(PROFILE_MASK_PUBLISHED)) {
    const int ready = sorrelcut::test::log().countStartingWith(READY_LINE);
    source_ = asynchronous ? host.createAsyncPicture("quality camera")
                           : host.createPicture(firstBGRA, "quality picture");
    obs_data_t *settings = obs_data_create();
    obs_data_set_string(settings, "model_select", model.c_str());
    for (const std::string &setting : changed) {
      const size_t equals = setting.find('=');
      const std::string key = setting.substr(0, equals), value = setting.substr(equals + 1);
      if (value == "true" || value == "false")
        obs_data_set_bool(settings, key.c_str(), value == "true");
      else if (value.find('.') != std::string::npos)
        obs_data_set_double(settings, key.c_str(), std::stod(value));
      else
        obs_data_set_int(settings, key.c_str(), std::stoll(value));
    }
    filter_ = obs_source_create_private(SEGMENTATION_ID, "quality filter", settings);
    obs_data_release(settings);
    if (!filter_)
      throw std::runtime_error("cannot create the segmentation filter");
    obs_source_filter_add(source_, filter_);
    if (asynchronous_)
      Host::pushFrame(source_, firstBGRA);
    host.show(source_);
    // The network's session is made beside the video; until it is there the source is shown as
    // it is.
    for (int frame = 0; sorrelcut::test::log().countStartingWith(READY_LINE) == ready; ++frame) {
      if (frame > 30 * 120)
        throw std::runtime_error("no session for " + model + " after two minutes");
      nextMask();
    }
  }
  ~FilterRun() {
    host_.show(nullptr);
    // A frame of another size makes the host drop the frames it keeps for the source.
    if (asynchronous_)
      Host::pushFrame(source_, cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(0)));
    obs_source_filter_remove(source_, filter_);
    obs_source_release(filter_);
    if (!asynchronous_)
      Host::setPicture(source_, cv::Mat());
  }
  FilterRun(const FilterRun &) = delete;
  FilterRun &operator=(const FilterRun &) = delete;

  // The filter's output of the next frame: its alpha is the mask (the background is made
  // transparent by default).
  cv::Mat nextMask() {
    const cv::Mat bgra = host_.renderFrames(source_, 1);
    cv::Mat alpha;
    cv::extractChannel(bgra, alpha, 3);
    return alpha;
  }

  // Whether the filter's worker has no step running or waiting.
  bool workerIdle() const {
    return static_cast<sorrelcut_filter *>(obs_obj_get_data(filter_))->worker->idle();
  }

  // Frames until the mask has not changed for `still` frames in a row (at least `least`, at
  // most `most` frames) after the first mask: the mask a viewer sees once the filter has settled
  // on a still picture (before the first mask the picture shows as all background, which would
  // pass for settled), and the zoom's scan of a frame where it saw nobody has been through the
  // frame: the mask stayed the same over a mask of each of its windows, or the network has
  // gone idle over the still picture (no mask published for `still` frames and the worker
  // idle), which the similarity skip lets it do only once a scan is through.
  cv::Mat settledMask(int least = 5, int still = 8, int most = 300) {
    for (int frame = 0; published() == 0; ++frame) {
      if (frame > 30 * 60)
        throw std::runtime_error("no mask after a minute");
      nextMask();
    }
    cv::Mat previous = nextMask();
    int unchanged = 0;
    uint64_t unchangedSince = published(); // masks published when the mask last changed
    std::vector<uint64_t> recent;          // masks published after each of the last frames
    for (int frame = 1; frame < most; ++frame) {
      cv::Mat mask = nextMask();
      const uint64_t now = published();
      if (cv::norm(mask, previous, cv::NORM_INF) == 0) {
        ++unchanged;
      } else {
        unchanged = 0;
        unchangedSince = now;
      }
      previous = mask;
      recent.push_back(now);
      const bool idle = recent.size() > size_t(still) &&
                        recent[recent.size() - 1 - size_t(still)] == now && workerIdle();
      const bool scanned = now - unchangedSince >= uint64_t(SCAN_WINDOWS);
      if (frame >= least && unchanged >= still && (idle || scanned))
        break;
    }
    return previous;
  }

  // The picture the source shows from the next frame on (pushed as a camera's next frame).
  void show(const cv::Mat &bgra) {
    if (asynchronous_)
      Host::pushFrame(source_, bgra);
    else
      Host::setPicture(source_, bgra);
  }

  obs_source_t *source() const { return source_; }

  // Masks the filter has computed and published since it was made, as the host's profiler
  // counts them (the filter is the host's only one meanwhile).
  uint64_t published() const {
    return host_.profiledCalls(PROFILE_MASK_PUBLISHED) - publishedBefore_;
  }

private:
  Host &host_;
  bool asynchronous_;
  obs_source_t *source_ = nullptr;
  obs_source_t *filter_ = nullptr;
  const uint64_t publishedBefore_;
};

// The settled mask of a still picture from a filter of its own: each picture starts afresh (a
// restart of a filter would keep Robust Video Matting's recurrent state from the picture before).
cv::Mat settledMaskOf(Host &host, const std::string &model, const std::vector<std::string> &changed,
                      const cv::Mat &bgra) {
  FilterRun run(host, model, changed, false, bgra);
  return run.settledMask();
}

cv::Mat person(const cv::Mat &mask8) {
  return mask8 >= 128;
}

double iou(const cv::Mat &a, const cv::Mat &b) {
  const double joined = cv::countNonZero(a | b);
  return joined > 0 ? cv::countNonZero(a & b) / joined : 1.0;
}

cv::Mat boundary(const cv::Mat &binary) {
  cv::Mat eroded;
  cv::erode(binary, eroded, cv::Mat(), cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
  return binary & ~eroded;
}

// Boundary F-score: the share of each boundary's pixels within `tolerance` px of the other's,
// combined as the harmonic mean.
double boundaryF(const cv::Mat &found, const cv::Mat &reference, double tolerance) {
  const cv::Mat a = boundary(found), b = boundary(reference);
  const int na = cv::countNonZero(a), nb = cv::countNonZero(b);
  if (na == 0 || nb == 0)
    return na == nb ? 1.0 : 0.0;
  auto near = [tolerance](const cv::Mat &from, const cv::Mat &to) {
    cv::Mat distance;
    cv::distanceTransform(~to, distance, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    return cv::countNonZero((distance <= tolerance) & from);
  };
  const double precision = double(near(a, b)) / na, recall = double(near(b, a)) / nb;
  return precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0.0;
}

double share(const cv::Mat &binary) {
  return double(cv::countNonZero(binary)) / double(binary.total());
}

// The share of `region`'s pixels that `found` marks (1 for an empty region).
double coverage(const cv::Mat &found, const cv::Mat &region) {
  const int area = cv::countNonZero(region);
  return area > 0 ? double(cv::countNonZero(found & region)) / area : 1.0;
}

// The picture with the mask's outside darkened and its outline drawn (yellow), the label's
// outline too when given (green), scaled to `width`, for checking by eye.
cv::Mat overlay(const cv::Mat &bgrOrBgra, const cv::Mat &mask8, const std::string &label,
                int width = 320, const cv::Mat &truth = cv::Mat()) {
  cv::Mat bgr;
  if (bgrOrBgra.channels() == 4)
    cv::cvtColor(bgrOrBgra, bgr, cv::COLOR_BGRA2BGR);
  else
    bgr = bgrOrBgra;
  cv::Mat shown = bgr * 0.35;
  bgr.copyTo(shown, person(mask8));
  const int thick = std::max(1, bgr.cols / width);
  cv::Mat outline;
  cv::dilate(boundary(person(mask8)), outline, cv::Mat::ones(thick, thick, CV_8U));
  shown.setTo(cv::Scalar(0, 255, 255), outline);
  if (!truth.empty()) {
    cv::dilate(boundary(person(truth)), outline, cv::Mat::ones(thick, thick, CV_8U));
    shown.setTo(cv::Scalar(0, 255, 0), outline);
  }
  cv::Mat scaled;
  cv::resize(shown, scaled, cv::Size(width, width * bgr.rows / bgr.cols), 0, 0, cv::INTER_AREA);
  cv::putText(scaled, label, cv::Point(6, 20), cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar(0, 0, 0),
              3);
  cv::putText(scaled, label, cv::Point(6, 20), cv::FONT_HERSHEY_SIMPLEX, 0.5,
              cv::Scalar(255, 255, 255), 1);
  return scaled;
}

// Tiles side by side in rows of `columns`, on dark grey.
cv::Mat sheetOf(const std::vector<cv::Mat> &tiles, int columns) {
  int width = 0, height = 0;
  for (const cv::Mat &tile : tiles) {
    width = std::max(width, tile.cols);
    height = std::max(height, tile.rows);
  }
  const int rows = (int(tiles.size()) + columns - 1) / columns;
  cv::Mat sheet(std::max(1, rows * height),
                std::max(1, std::min(columns, int(tiles.size())) * width), CV_8UC3,
                cv::Scalar(40, 40, 40));
  for (size_t i = 0; i < tiles.size(); ++i) {
    const int x = int(i) % columns * width, y = int(i) / columns * height;
    tiles[i].copyTo(sheet(cv::Rect(x, y, tiles[i].cols, tiles[i].rows)));
  }
  return sheet;
}

// A cut-out over a grey checkerboard (its halo and holes show), scaled to 240 px high.
cv::Mat cutOutTile(const q::CutOut &cut, bool used) {
  cv::Mat board(cut.bgr.size(), CV_8UC3);
  for (int y = 0; y < board.rows; ++y)
    for (int x = 0; x < board.cols; ++x)
      board.at<cv::Vec3b>(y, x) =
          ((x / 16 + y / 16) % 2) ? cv::Vec3b(150, 150, 150) : cv::Vec3b(90, 90, 90);
  cv::Mat label = cv::Mat::zeros(board.size(), CV_8U);
  q::paste(board, label, cut, 1.0, {0, 0});
  cv::Mat tile;
  const int height = 240;
  cv::resize(board, tile, cv::Size(std::max(1, board.cols * height / board.rows), height), 0, 0,
             cv::INTER_AREA);
  const std::string text =
      cut.name + (cut.cutAtBottom ? " (cut at bottom)" : "") + (used ? "" : " (not used)");
  cv::putText(tile, text, cv::Point(4, 16), cv::FONT_HERSHEY_SIMPLEX, 0.45, cv::Scalar(0, 0, 0), 3);
  cv::putText(tile, text, cv::Point(4, 16), cv::FONT_HERSHEY_SIMPLEX, 0.45,
              cv::Scalar(255, 255, 255), 1);
  return tile;
}

// The pan: a 384 x 288 window over the astronaut photograph moving right by PAN_STEP px a frame
// (the picture's content moves left).
constexpr int PAN_STEP = 2;
constexpr int PAN_FRAMES = 60;
const cv::Rect PAN_WINDOW(0, 40, 384, 288);

cv::Rect panWindow(int frame) {
  return PAN_WINDOW + cv::Point(PAN_STEP * frame, 0);
}

struct PanFigures {
  double changedShare = 0; // mean share of mask pixels changed from frame to frame
  int flickerFrames = 0;   // frames where > 0.5 % of the person changed away from its edge
  double lagFrames = 0;    // how many frames the mask trails the picture (mean)
};

// Frames t and t - 1 compared on what both show: t's columns [0, W - step) and t - 1's
// [step, W).
PanFigures panFigures(FilterRun &run, const cv::Mat &whole, const cv::Mat &referenceWhole) {
  run.settledMask();
  std::vector<cv::Mat> masks;
  for (int t = 0; t < PAN_FRAMES; ++t) {
    run.show(whole(panWindow(t)).clone());
    masks.push_back(person(run.nextMask()));
  }
  PanFigures figures;
  const int w = PAN_WINDOW.width, h = PAN_WINDOW.height;
  const cv::Rect now(0, 0, w - PAN_STEP, h), before(PAN_STEP, 0, w - PAN_STEP, h);
  double changed = 0;
  for (int t = 1; t < PAN_FRAMES; ++t) {
    const cv::Mat a = masks[size_t(t)](now), b = masks[size_t(t) - 1](before);
    const cv::Mat differs = a ^ b;
    const int people = std::max(1, cv::countNonZero(a | b));
    changed += double(cv::countNonZero(differs)) / people;
    cv::Mat edgeBand;
    cv::dilate(boundary(b), edgeBand, cv::Mat::ones(11, 11, CV_8U));
    if (cv::countNonZero(differs & ~edgeBand) > 0.005 * std::max(1, cv::countNonZero(a)))
      figures.flickerFrames++;
  }
  figures.changedShare = changed / (PAN_FRAMES - 1);
  // The lag: for each frame of the second half, the earlier window whose reference matte the
  // mask agrees with best.
  const cv::Mat referencePerson = person(referenceWhole);
  double lag = 0;
  int counted = 0;
  for (int t = PAN_FRAMES / 2; t < PAN_FRAMES; ++t) {
    int best = 0;
    double bestIou = -1;
    for (int k = 0; k <= 20 && k <= t; ++k) {
      const double agreement = iou(masks[size_t(t)], referencePerson(panWindow(t - k)));
      if (agreement > bestIou) {
        bestIou = agreement;
        best = k;
      }
    }
    lag += best;
    counted++;
  }
  figures.lagFrames = lag / counted;
  return figures;
}

// What one sequence gave, frame by frame: the mask's person, the masks published so far.
struct SequenceRun {
  std::vector<cv::Mat> found;
  std::vector<uint64_t> published;
};

// Plays frames (8-bit BGR) into an asynchronous source one per frame of the host's loop, as a
// camera delivers them, whatever the load: on the graphics thread, in every frame, the filtered
// source's output is read back (it shows the frame pushed in the frame before) with the count
// of masks published so far, and the next frame is pushed.
class SequencePlayer {
public:
  SequencePlayer(obs_source_t *camera, const FilterRun &run, const std::vector<cv::Mat> &frames)
      : camera_(camera), run_(run), frames_(frames) {
    obs_enter_graphics();
    texrender_ = gs_texrender_create(GS_BGRA, GS_ZS_NONE);
    obs_leave_graphics();
  }
  ~SequencePlayer() {
    obs_remove_main_render_callback(callback, this);
    obs_enter_graphics();
    gs_stagesurface_destroy(stage_);
    gs_texrender_destroy(texrender_);
    obs_leave_graphics();
  }
  SequencePlayer(const SequencePlayer &) = delete;
  SequencePlayer &operator=(const SequencePlayer &) = delete;

  // Plays all frames and returns, per frame, the mask that showed it.
  SequenceRun play() {
    obs_add_main_render_callback(callback, this);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!done_changed_.wait_for(lock, std::chrono::seconds(120 + frames_.size() / 5),
                                [&] { return done_; }))
      throw std::runtime_error("the host's graphics loop stopped during a sequence");
    obs_remove_main_render_callback(callback, this);
    return std::move(result_);
  }

private:
  static void callback(void *param, uint32_t, uint32_t) {
    static_cast<SequencePlayer *>(param)->step();
  }

  void step() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_)
      return;
    if (next_ > 0)
      readBack();
    if (next_ < frames_.size()) {
      cv::cvtColor(frames_[next_++], bgra_, cv::COLOR_BGR2BGRA);
      Host::pushFrame(camera_, bgra_);
    } else {
      done_ = true;
      done_changed_.notify_all();
    }
  }

  void readBack() {
    const uint32_t width = obs_source_get_width(camera_), height = obs_source_get_height(camera_);
    cv::Mat alpha(int(height), int(width), CV_8U, cv::Scalar(0));
    gs_texrender_reset(texrender_);
    if (width && height && sorrelcut::test::drawIntoTexrender(texrender_, width, height, [&] {
          obs_source_video_render(camera_);
        })) {
      if (!stage_)
        stage_ = gs_stagesurface_create(width, height, GS_BGRA);
      gs_stage_texture(stage_, gs_texrender_get_texture(texrender_));
      uint8_t *data = nullptr;
      uint32_t linesize = 0;
      if (gs_stagesurface_map(stage_, &data, &linesize)) {
        cv::extractChannel(cv::Mat(int(height), int(width), CV_8UC4, data, linesize), alpha, 3);
        gs_stagesurface_unmap(stage_);
      }
    }
    result_.found.push_back(person(alpha));
    result_.published.push_back(run_.published());
  }

  obs_source_t *camera_;
  const FilterRun &run_;
  const std::vector<cv::Mat> &frames_;
  cv::Mat bgra_;
  gs_texrender_t *texrender_ = nullptr;
  gs_stagesurf_t *stage_ = nullptr;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  size_t next_ = 0;
  bool done_ = false;
  SequenceRun result_;
};

// The sequence through the host, in a filter of its own on an asynchronous source: its first
// frame until the mask has settled, then one frame pushed per frame of the host's loop.
SequenceRun runSequence(Host &host, const std::string &model,
                        const std::vector<std::string> &changed, const q::Sequence &sequence) {
  // Frames the sequence repeats share one copy.
  std::vector<cv::Mat> frames;
  for (int t = 0; t < sequence.length; ++t) {
    const int first = sequence.repeats(t);
    frames.push_back(first < t ? frames[size_t(first)] : sequence.frame(t).bgr);
  }
  FilterRun run(host, model, changed, true, toBGRA(frames.front()));
  run.settledMask();
  SequencePlayer player(run.source(), run, frames);
  return player.play();
}

// A person leaving the room: from the first frame without the person, masks computed and host
// frames until the mask no longer shows the person, and until it is all background; -1 when
// that never comes.
struct Leaving {
  // Gone: what the mask marks beyond the room's own mask (the settled mask of the empty room
  // from a fresh start, which a network may mark in part) is under 5 % of the person's area.
  // `stuck`: what it still marks beyond it at the end, as a share of the person's area, when the
  // person never went.
  int goneComputed = -1, goneFrames = -1;
  double stuck = 0;
  // All background: under 0.5 % of the frame marked person. `roomShare`: the share marked at
  // the end.
  int backgroundComputed = -1, backgroundFrames = -1;
  double roomShare = 0;
};

// Figures of the sequences.
struct SequenceFigures {
  // Entering: masks computed from the first frame that shows the whole person until the mask
  // finds it (IoU 0.5 with the label), and host frames; -1 when it never does.
  // Per room, in the order of the rooms.
  std::vector<std::pair<int, int>> enter;
  // Leaving by a cut and by walking out, per room.
  std::vector<Leaving> cut, walk;
  // Network runs per still second, from the second still second on (30 host frames a second).
  double stillRuns = 0, noisyRuns = 0;
  double stillIou = 0;
  // Two people, one walking across in front of the other: mean IoU; frames where one of them
  // (at least 0.5 % of the frame visible) is missed (under 20 % of it marked).
  double twoIou = 0;
  int twoMissed = 0, twoFrames = 0;
};

// `room`: the room's own mask (see Leaving).
Leaving leavingFigures(const SequenceRun &run, const q::Sequence &sequence, const cv::Mat &room) {
  Leaving leaving;
  const int event = sequence.eventFrame;
  auto computedSince = [&](int t) {
    return int(run.published[size_t(t)] - run.published[size_t(event) - 1]);
  };
  leaving.roomShare = share(run.found.back());
  for (int t = event; t < sequence.length; ++t)
    if (share(run.found[size_t(t)]) < 0.005) {
      leaving.backgroundComputed = computedSince(t);
      leaving.backgroundFrames = t - event;
      break;
    }
  const double area = std::max(1, cv::countNonZero(person(sequence.frame(0).label)));
  auto beyondRoom = [&](int t) { return cv::countNonZero(run.found[size_t(t)] & ~room) / area; };
  for (int t = event; t < sequence.length; ++t)
    if (beyondRoom(t) < 0.05) {
      leaving.goneComputed = computedSince(t);
      leaving.goneFrames = t - event;
      return leaving;
    }
  leaving.stuck = beyondRoom(sequence.length - 1);
  return leaving;
}

// A sequence and the room it happens in.
struct RoomSequence {
  std::string room;
  q::Sequence sequence;
};

SequenceFigures sequenceFigures(Host &host, const std::string &model,
                                const std::vector<std::string> &changed,
                                const std::vector<RoomSequence> &sequences) {
  SequenceFigures figures;
  // Each room's own mask: what the filter showed on the empty room before the person entered.
  std::map<std::string, cv::Mat> roomMasks;
  for (const auto &[room, sequence] : sequences) {
    const SequenceRun result = runSequence(host, model, changed, sequence);
    const int event = sequence.eventFrame;
    if (sequence.name == "enter") {
      for (int t = event - 1; t >= 0; --t)
        if (cv::countNonZero(sequence.frame(t).label) == 0) {
          roomMasks[room] = result.found[size_t(t)];
          break;
        }
      std::pair<int, int> found = {-1, -1};
      for (int t = event; t < sequence.length; ++t)
        if (iou(result.found[size_t(t)], person(sequence.frame(t).label)) >= 0.5) {
          found = {int(result.published[size_t(t)] - result.published[size_t(event) - 1]),
                   t - event};
          break;
        }
      figures.enter.push_back(found);
    } else if (sequence.name == "leave-cut") {
      figures.cut.push_back(leavingFigures(result, sequence, roomMasks.at(room)));
    } else if (sequence.name == "walk-out") {
      figures.walk.push_back(leavingFigures(result, sequence, roomMasks.at(room)));
    } else if (sequence.name == "still" || sequence.name == "still-noisy") {
      const int from = event + 30, to = sequence.length - 1;
      const double runs = double(result.published[size_t(to)] - result.published[size_t(from)]) /
                          ((to - from) / 30.0);
      (sequence.name == "still" ? figures.stillRuns : figures.noisyRuns) = runs;
      if (sequence.name == "still") {
        double sum = 0;
        for (int t = from; t <= to; ++t)
          sum += iou(result.found[size_t(t)], person(sequence.frame(t).label));
        figures.stillIou = sum / (to - from + 1);
      }
    } else if (sequence.name == "two-people") {
      double sum = 0;
      for (int t = event; t < sequence.length; ++t) {
        const q::SequenceFrame frame = sequence.frame(t);
        sum += iou(result.found[size_t(t)], person(frame.label));
        bool missed = false;
        for (const cv::Mat &visible : frame.people)
          if (share(person(visible)) >= 0.005 &&
              coverage(result.found[size_t(t)], person(visible)) < 0.2)
            missed = true;
        figures.twoMissed += missed ? 1 : 0;
        figures.twoFrames++;
      }
      figures.twoIou = sum / figures.twoFrames;
    }
    std::printf("  sequence %s in the %s (resident %.0f MiB): %llu masks computed in %d frames\n",
                sequence.name.c_str(), room.c_str(), sorrelcut::bench::memoryUsage().residentMiB,
                static_cast<unsigned long long>(result.published.back() - result.published.front()),
                sequence.length);
    std::fflush(stdout);
  }
  return figures;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double bareRunMs(const sorrelcut::bench::Network &network, int runs) {
  sorrelcut::bench::BareSession bare(network, 1);
  bare.run();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    bare.run();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  return median(times);
}

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

std::string fixed(double value, int digits = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

std::string percent(double value) {
  return fixed(100 * value, 1) + " %";
}

double mean(const std::vector<double> &values) {
  double sum = 0;
  for (double v : values)
    sum += v;
  return values.empty() ? 0 : sum / double(values.size());
}

// Per network: the composites' figures.
struct CompositeScores {
  std::vector<double> iou, boundaryF;
  std::map<std::string, std::vector<double>> iouBy; // "far", "mid", "close", "two", "640x360" ...
  int empty = 0, composites = 0;
  int missed = 0, people = 0, farMissed = 0, farPeople = 0;
  std::vector<double> personFree;
};

struct Scores {
  std::vector<double> iou, f2, f5, emptyShare;
  std::map<std::string, double> pictureIou, pictureEmptyShare;
  PanFigures pan;
  CompositeScores composites;
  SequenceFigures sequences;
  double bareMs = 0;
};

std::string sizeName(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

// The composites and their labels in the cache folder, with a list of what each holds; written
// by every run, so they are never those of an earlier version of the cut-outs.
void storeComposites(const std::vector<q::Composite> &composites, const fs::path &folder) {
  fs::create_directories(folder);
  std::ofstream list(folder / "composites.md");
  list << "| composite | background | people (cut-out, distance, share of the frame) |\n"
       << "|---|---|---|\n";
  for (const q::Composite &composite : composites) {
    cv::imwrite((folder / (composite.name + ".png")).string(), composite.bgr);
    cv::imwrite((folder / (composite.name + "-label.png")).string(), composite.label);
    list << "| " << composite.name << " | " << composite.background << " |";
    for (const q::PastedPerson &pasted : composite.people)
      list << " " << pasted.cutOut << ", " << q::distanceName(pasted.distance) << ", "
           << percent(pasted.share) << ";";
    list << " |\n";
  }
}

std::string framesFigure(int computed, int frames) {
  if (computed < 0)
    return "never";
  return std::to_string(computed) + " (" + std::to_string(frames) + " frames)";
}

// The slowest of the rooms: "2 (3 frames)", or "never in 1 of 4 rooms, else 2 (3 frames)".
std::string slowest(const std::vector<std::pair<int, int>> &counts) {
  std::pair<int, int> worst = {-1, -1};
  int never = 0;
  for (const auto &count : counts) {
    if (count.first < 0)
      ++never;
    else if (count.first > worst.first ||
             (count.first == worst.first && count.second > worst.second))
      worst = count;
  }
  std::string text;
  if (never > 0)
    text = "never in " + std::to_string(never) + " of " + std::to_string(counts.size()) + " rooms";
  if (worst.first >= 0)
    text += (never > 0 ? ", else " : "") + framesFigure(worst.first, worst.second);
  return text;
}

std::vector<std::pair<int, int>> gone(const std::vector<Leaving> &rooms) {
  std::vector<std::pair<int, int>> counts;
  for (const Leaving &leaving : rooms)
    counts.emplace_back(leaving.goneComputed, leaving.goneFrames);
  return counts;
}

std::vector<std::pair<int, int>> allBackground(const std::vector<Leaving> &rooms) {
  std::vector<std::pair<int, int>> counts;
  for (const Leaving &leaving : rooms)
    counts.emplace_back(leaving.backgroundComputed, leaving.backgroundFrames);
  return counts;
}

// "gone / all background" after a person left, over the rooms, with the most the mask still
// marks at the end where it never went or never became all background.
std::string leavingFigure(const std::vector<Leaving> &rooms) {
  double stuck = 0, room = 0;
  for (const Leaving &leaving : rooms) {
    stuck = std::max(stuck, leaving.stuck);
    if (leaving.backgroundComputed < 0)
      room = std::max(room, leaving.roomShare);
  }
  std::string text = slowest(gone(rooms));
  if (stuck > 0)
    text += " (up to " + percent(stuck) + " of the person's area marked at the end)";
  text += " / " + slowest(allBackground(rooms));
  if (room > 0)
    text += " (up to " + percent(room) + " of the room marked at the end)";
  return text;
}

// One room's leaving: "gone / all background", each "masks (frames)" or "never (share)".
std::string roomLeaving(const Leaving &leaving) {
  std::string text = framesFigure(leaving.goneComputed, leaving.goneFrames);
  if (leaving.stuck > 0)
    text += " (" + percent(leaving.stuck) + " of the person's area)";
  text += " / " + framesFigure(leaving.backgroundComputed, leaving.backgroundFrames);
  if (leaving.backgroundComputed < 0)
    text += " (" + percent(leaving.roomShare) + " of the room)";
  return text;
}

} // namespace

int main(int argc, char **argv) {
  using namespace sorrelcut::bench;
  std::string out = "quality";
  int runs = 30;
  int perSize = 36;
  uint64_t seed = DEFAULT_SEED;
  std::string only; // ",name,name," or empty for every network
  std::vector<std::string> changed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--out=", 0) == 0)
      out = arg.substr(6);
    else if (arg.rfind("--runs=", 0) == 0)
      runs = std::max(5, std::atoi(arg.c_str() + 7));
    else if (arg.rfind("--networks=", 0) == 0)
      only = "," + arg.substr(11) + ",";
    else if (arg.rfind("--set=", 0) == 0 && arg.find('=', 6) != std::string::npos)
      changed.push_back(arg.substr(6));
    else if (arg.rfind("--seed=", 0) == 0)
      seed = std::strtoull(arg.c_str() + 7, nullptr, 10);
    else if (arg.rfind("--composites=", 0) == 0)
      perSize = std::max(3, std::atoi(arg.c_str() + 13));
    else {
      std::fprintf(stderr,
                   "usage: %s [--out=DIR] [--runs=N] [--networks=NAME,...] [--set=KEY=VALUE]... "
                   "[--seed=N] [--composites=N]\n",
                   argv[0]);
      return 2;
    }
  }
  fs::create_directories(out);
  cv::setNumThreads(1);

  const std::string isnet =
      cacheFolder() + "/npm/imgly-background-removal-data-1.4.5/isnet_fp16.onnx";
  if (!fs::exists(isnet)) {
    std::fprintf(stderr, "%s is missing: scripts/fetch-isnet.sh fetches it\n", isnet.c_str());
    return 1;
  }
  const double loadAtStart = loadAverage();
  std::printf("Load average %.1f at the start; reference mattes by ISNet (%s); seed %llu\n",
              loadAtStart, isnet.c_str(), static_cast<unsigned long long>(seed));
  for (const std::string &setting : changed)
    std::printf("Setting changed from its default: %s\n", setting.c_str());
  std::fflush(stdout);

  // The photographs, their mattes and the cut-outs.
  const std::vector<Picture> all = pictures();
  std::vector<cv::Mat> frames, references;
  std::vector<q::CutOut> cutOuts;
  std::vector<std::pair<std::string, std::string>> unused; // cut-out, why
  std::vector<cv::Mat> cutOutTiles;
  {
    ReferenceMatte reference(isnet);
    for (const Picture &picture : all) {
      const cv::Mat bgr = readBGR(picture.path);
      frames.push_back(toBGRA(bgr));
      references.push_back(reference.matte(picture.name, bgr));
    }
    for (const PeoplePhoto &photo : peoplePhotos()) {
      const cv::Mat bgr = readBGR(photo.path);
      const cv::Mat matte = reference.matte(photo.name, bgr);
      for (q::CutOut &cut : q::cutOuts(photo.name, bgr, matte, photo.people, photo.leaveOut)) {
        const auto wrong = photo.wrong.find(cut.name);
        cutOutTiles.push_back(cutOutTile(cut, wrong == photo.wrong.end()));
        if (wrong != photo.wrong.end())
          unused.emplace_back(cut.name, wrong->second);
        else
          cutOuts.push_back(std::move(cut));
      }
    }
  }
  cv::imwrite((fs::path(out) / "cutouts.png").string(), sheetOf(cutOutTiles, 5));
  const cv::Mat panReference = references[0];
  const cv::Mat &panPicture = frames[0]; // the astronaut

  std::vector<q::Background> backgrounds;
  for (const auto &[name, path] : personFreePhotos())
    backgrounds.push_back({name, readBGR(path)});

  const std::vector<cv::Size> sizes = {{640, 360}, {1280, 720}};
  std::vector<q::Composite> composites;
  std::vector<cv::Mat> personFree; // BGRA
  std::vector<std::string> personFreeNames;
  for (const cv::Size &size : sizes) {
    for (q::Composite &composite :
         q::makeComposites(cutOuts, backgrounds, size, perSize, seed + uint64_t(size.width)))
      composites.push_back(std::move(composite));
    for (const q::Background &background : backgrounds) {
      personFree.push_back(toBGRA(q::coverFrame(background.bgr, size)));
      personFreeNames.push_back(background.name + "-" + sizeName(size));
    }
  }
  const fs::path compositeFolder =
      fs::path(cacheFolder()) / "quality" /
      ("composites-" + std::to_string(seed) + "-" + std::to_string(perSize));
  storeComposites(composites, compositeFolder);
  std::printf("%zu cut-outs (%zu left out), %zu composites in %s, %zu person-free frames\n",
              cutOuts.size(), unused.size(), composites.size(), compositeFolder.c_str(),
              personFree.size());
  std::fflush(stdout);

  // The sequences: the smiling man moves in and out (head and shoulders, as before a camera)
  // in four rooms, the networks' false person differing from one room to the next; in the
  // first, the garage, he also stands still after moving, and Grace Hopper stands beside him.
  auto findCutOut = [&](const std::string &name) -> const q::CutOut & {
    for (const q::CutOut &cut : cutOuts)
      if (cut.name == name)
        return cut;
    return cutOuts.front();
  };
  auto findBackground = [&](const std::string &name) -> const cv::Mat & {
    for (const q::Background &background : backgrounds)
      if (background.name == name)
        return background.bgr;
    return backgrounds.front().bgr;
  };
  const std::vector<std::string> rooms = {"garage", "shelf", "aloe", "boxes"};
  std::vector<RoomSequence> sequences;
  for (const std::string &room : rooms)
    for (q::Sequence &sequence : q::makeSequences(findBackground(room), findCutOut("smiling-man"),
                                                  findCutOut("grace-hopper"), {1280, 720}, seed))
      if (room == rooms.front() || sequence.name == "enter" || sequence.name == "leave-cut" ||
          sequence.name == "walk-out")
        sequences.push_back({room, std::move(sequence)});

  std::vector<Network> networks;
  std::vector<Network> installed = shippedNetworks();
  for (const Network &network : fetchedNetworks())
    installed.push_back(network);
  for (const Network &network : installed)
    if (network.segmentation && (only.empty() || only.find("," + network.name + ",") != only.npos))
      networks.push_back(network);

  Host &h = host();
  std::string defaultModel;
  {
    obs_data_t *defaults = obs_data_create();
    background_settings_defaults(defaults);
    defaultModel = obs_data_get_string(defaults, "model_select");
    obs_data_release(defaults);
  }
  std::map<std::string, Scores> scores;
  std::map<std::string, std::vector<cv::Mat>> sheets; // picture -> tiles
  for (size_t p = 0; p < all.size(); ++p)
    sheets[all[p].name].push_back(overlay(frames[p], references[p], "reference (ISNet)"));

  for (const Network &network : networks) {
    Scores &s = scores[network.name];
    const auto started = std::chrono::steady_clock::now();
    {
      const std::string &model = network.modelSelection;
      for (size_t p = 0; p < all.size(); ++p) {
        const Picture &picture = all[p];
        const cv::Mat mask = settledMaskOf(h, model, changed, frames[p]);
        sheets[picture.name].push_back(overlay(frames[p], mask, network.name));
        const cv::Mat found = person(mask), wanted = person(references[p]);
        if (!picture.people) {
          s.emptyShare.push_back(share(found));
          s.pictureEmptyShare[picture.name] = share(found);
        } else if (picture.leftOut.empty()) {
          s.iou.push_back(iou(found, wanted));
          s.f2.push_back(boundaryF(found, wanted, 2));
          s.f5.push_back(boundaryF(found, wanted, 5));
          s.pictureIou[picture.name] = s.iou.back();
        }
      }
      {
        FilterRun run(h, model, changed, false, panPicture(panWindow(0)).clone());
        s.pan = panFigures(run, panPicture, panReference);
      }
      std::printf("%s: photographs done (resident %.0f MiB)\n", network.name.c_str(),
                  memoryUsage().residentMiB);
      std::fflush(stdout);

      CompositeScores &c = s.composites;
      std::vector<cv::Mat> tiles;
      for (const q::Composite &composite : composites) {
        const cv::Mat mask = settledMaskOf(h, model, changed, toBGRA(composite.bgr));
        const cv::Mat found = person(mask), wanted = person(composite.label);
        const double agreement = iou(found, wanted);
        c.iou.push_back(agreement);
        c.boundaryF.push_back(boundaryF(found, wanted, std::max(2.0, 0.01 * composite.bgr.rows)));
        c.iouBy[sizeName(composite.bgr.size())].push_back(agreement);
        if (composite.people.size() > 1)
          c.iouBy["two"].push_back(agreement);
        else
          c.iouBy[q::distanceName(composite.people.front().distance)].push_back(agreement);
        c.composites++;
        if (share(found) < 0.001)
          c.empty++;
        for (const q::PastedPerson &pasted : composite.people) {
          const bool missed = coverage(found, person(pasted.visible)) < 0.2;
          c.people++;
          c.missed += missed;
          if (pasted.distance == q::Distance::Far) {
            c.farPeople++;
            c.farMissed += missed;
          }
        }
        tiles.push_back(overlay(composite.bgr, mask, composite.name + " " + fixed(agreement), 240,
                                composite.label));
      }
      cv::imwrite((fs::path(out) / ("composites-" + network.name + ".png")).string(),
                  sheetOf(tiles, 8));
      for (const cv::Mat &frame : personFree)
        c.personFree.push_back(share(person(settledMaskOf(h, model, changed, frame))));
      std::printf("%s: composites done (mean IoU %.2f, resident %.0f MiB)\n", network.name.c_str(),
                  mean(c.iou), memoryUsage().residentMiB);
      std::fflush(stdout);
    }
    s.sequences = sequenceFigures(h, network.modelSelection, changed, sequences);
    std::printf("%s: %.0f s\n", network.name.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    std::fflush(stdout);
  }
  stopHost();

  // Bare runs last, one after the other in this process, MediaPipe's among them.
  for (const Network &network : networks)
    scores[network.name].bareMs = bareRunMs(network, runs);
  const double mediapipeMs = scores.count("mediapipe") ? scores["mediapipe"].bareMs : 0;

  for (const auto &[name, tiles] : sheets)
    cv::imwrite((fs::path(out) / ("sheet-" + name + ".png")).string(), sheetOf(tiles, 16));

  auto networkName = [&](const Network &network) {
    return network.name + (network.modelSelection == defaultModel ? " (default)" : "");
  };
  auto bareFigure = [&](const Scores &s) {
    std::string text = fixed(s.bareMs) + " ms";
    if (mediapipeMs > 0)
      text += " (" + fixed(s.bareMs / mediapipeMs, 1) + " ×)";
    return text;
  };
  auto countOf = [&](const std::string &key) {
    return networks.empty() ? size_t(0)
                            : scores[networks.front().name].composites.iouBy[key].size();
  };

  std::ostringstream table;
  table << "Composites: " << composites.size() << " (" << perSize << " at each of " << sizes.size()
        << " sizes, seed " << seed << ") of " << cutOuts.size()
        << " people cut out of photographs over " << backgrounds.size()
        << " photographs without people; " << personFree.size()
        << " person-free frames (those photographs at each size).\n\n";
  table << "| network | IoU | IoU 640×360 / 1280×720 | IoU far (" << countOf("far") << ") / mid ("
        << countOf("mid") << ") / close (" << countOf("close") << ") | IoU two people ("
        << countOf("two") << ") | boundary F (1 % of the height) | empty mask | people missed "
        << "(far / all) | person on person-free frames (mean / highest) | bare run, 1 thread "
           "(× MediaPipe) |\n"
        << "|---|---|---|---|---|---|---|---|---|---|\n";
  for (const Network &network : networks) {
    Scores &s = scores[network.name];
    CompositeScores &c = s.composites;
    const double highest =
        c.personFree.empty() ? 0 : *std::max_element(c.personFree.begin(), c.personFree.end());
    table << "| " << networkName(network) << " | " << fixed(mean(c.iou)) << " | "
          << fixed(mean(c.iouBy["640x360"])) << " / " << fixed(mean(c.iouBy["1280x720"])) << " | "
          << fixed(mean(c.iouBy["far"])) << " / " << fixed(mean(c.iouBy["mid"])) << " / "
          << fixed(mean(c.iouBy["close"])) << " | " << fixed(mean(c.iouBy["two"])) << " | "
          << fixed(mean(c.boundaryF)) << " | "
          << percent(double(c.empty) / std::max(1, c.composites)) << " | " << c.farMissed << " of "
          << c.farPeople << " / " << c.missed << " of " << c.people << " | "
          << percent(mean(c.personFree)) << " / " << percent(highest) << " | " << bareFigure(s)
          << " |\n";
  }
  table << "\nPerson-free frames marked more than 2 % person:";
  for (const Network &network : networks) {
    const CompositeScores &c = scores[network.name].composites;
    table << " " << network.name << ":";
    int marked = 0;
    for (size_t i = 0; i < c.personFree.size() && i < personFreeNames.size(); ++i)
      if (c.personFree[i] > 0.02)
        table << (marked++ ? ", " : " ") << personFreeNames[i] << " " << percent(c.personFree[i]);
    table << (marked ? ";" : " none;");
  }
  table << "\n";
  table << "\nSequences (1280 × 720, pushed to an asynchronous source one per frame of the host's "
           "loop at 30 frames a second; counts in masks computed, host frames in brackets; "
           "entering and leaving in "
        << rooms.size() << " rooms, the slowest given):\n\n"
        << "| network | found after entering | after a cut to the empty room: person gone / all "
           "background | after walking out: person gone / all background | network runs per "
           "still second after moving (still / camera noise) | IoU when still | two people: IoU "
           "/ frames with one missed |\n"
        << "|---|---|---|---|---|---|---|\n";
  for (const Network &network : networks) {
    const SequenceFigures &f = scores[network.name].sequences;
    table << "| " << networkName(network) << " | " << slowest(f.enter) << " | "
          << leavingFigure(f.cut) << " | " << leavingFigure(f.walk) << " | "
          << fixed(f.stillRuns, 1) << " / " << fixed(f.noisyRuns, 1) << " | " << fixed(f.stillIou)
          << " | " << fixed(f.twoIou) << " / " << f.twoMissed << " of " << f.twoFrames << " |\n";
  }
  table << "\nEach room (masks computed, host frames in brackets):\n\n"
        << "| network | room | found after entering | after a cut: gone / all background | "
           "after walking out: gone / all background |\n"
        << "|---|---|---|---|---|\n";
  for (const Network &network : networks) {
    const SequenceFigures &f = scores[network.name].sequences;
    for (size_t r = 0; r < rooms.size() && r < f.enter.size(); ++r)
      table << "| " << network.name << " | " << rooms[r] << " | "
            << framesFigure(f.enter[r].first, f.enter[r].second) << " | "
            << roomLeaving(f.cut.at(r)) << " | " << roomLeaving(f.walk.at(r)) << " |\n";
  }

  const auto withPeople = std::count_if(all.begin(), all.end(), [](const Picture &picture) {
    return picture.people && picture.leftOut.empty();
  });
  table << "\nPhotographs against the reference matte:\n\n"
        << "| network | IoU (" << withPeople << " pictures with people) | boundary F 2 px | "
        << "boundary F 5 px | person on pictures without people (mean / highest) | pan: mask "
           "pixels changed per frame | pan: frames with > 0.5 % of the person changed off the "
           "edge | pan: mask behind the picture (frames) | bare run, 1 thread (× MediaPipe) |\n"
        << "|---|---|---|---|---|---|---|---|---|\n";
  for (const Network &network : networks) {
    const Scores &s = scores[network.name];
    const double highest =
        s.emptyShare.empty() ? 0 : *std::max_element(s.emptyShare.begin(), s.emptyShare.end());
    table << "| " << networkName(network) << " | " << fixed(mean(s.iou)) << " | "
          << fixed(mean(s.f2)) << " | " << fixed(mean(s.f5)) << " | "
          << fixed(100 * mean(s.emptyShare), 1) << " % / " << fixed(100 * highest, 1) << " % | "
          << fixed(100 * s.pan.changedShare, 1) << " % | " << s.pan.flickerFrames << " of "
          << PAN_FRAMES - 1 << " | " << fixed(s.pan.lagFrames, 1) << " | " << bareFigure(s)
          << " |\n";
  }
  table << "\n| picture | origin | people |";
  for (const Network &network : networks)
    table << " " << network.name << " |";
  table << "\n|---|---|---|";
  for (size_t i = 0; i < networks.size(); ++i)
    table << "---|";
  table << "\n";
  for (const Picture &picture : all) {
    table << "| " << picture.name << " | " << picture.origin << " | "
          << (picture.people ? "yes" : "no") << " |";
    for (const Network &network : networks) {
      const Scores &s = scores[network.name];
      if (!picture.leftOut.empty())
        table << " left out: " << picture.leftOut << " |";
      else if (picture.people)
        table << " IoU " << fixed(s.pictureIou.at(picture.name)) << " |";
      else
        table << " person " << fixed(100 * s.pictureEmptyShare.at(picture.name), 1) << " % |";
    }
    table << "\n";
  }
  if (!unused.empty()) {
    table << "\nCut-outs not used:";
    for (const auto &[name, why] : unused)
      table << " " << name << " (" << why << ");";
    table << "\n";
  }
  table << "\nLoad average " << fixed(loadAtStart, 1) << " at the start, "
        << fixed(loadAverage(), 1) << " at the end.\n";
  std::printf("\n%s", table.str().c_str());
  std::ofstream(fs::path(out) / "quality.md") << table.str();
  return 0;
}
