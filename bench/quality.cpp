// sorrelcut-quality: how good each installed segmentation network's mask is, through the real
// headless host with the filter's default settings (only the network chosen), measured against
// the matte of an independent network used as a measuring instrument.
//
//   tests/run-with-display.sh build/bench/sorrelcut-quality [--out=DIR] [--runs=N] [--networks=...]
//
// --runs: bare runs per network (the median is reported); --networks: only these networks
// (names as in the table, comma-separated); --set: a setting other than its default (a number,
// true or false; repeatable), e.g. --set=contour_filter=0.0 to see the network's own mask.
//
// Pictures: photographs of Debian's packages (python3-skimage, opencv-doc), read where the
// packages put them; none is copied into the project. The reference matte comes from ISNet
// (scripts/fetch-isnet.sh fetches it into the cache folder; AGPL-3.0, so it runs here in a
// session of this program and never in the plug-in), checked by eye on the contact sheets this
// program writes: pictures where it is plainly wrong are listed with the reason and left out of
// the scores.
//
// Per network: IoU of the filter's mask with the reference and boundary F-scores at 2 and 5 px
// on the pictures with people; the share of the picture marked person on pictures without
// people; on a picture panned 2 px per frame at the host's 30 frames per second, the share of
// mask pixels that change from frame to frame once the pan is undone, the frames where more than
// 0.5 % of the person changes away from its edge, and how many frames the mask trails the
// picture; the bare session run at 1 thread beside MediaPipe's in the same run. Writes the
// table (DIR/quality.md) and one contact sheet per picture (DIR/sheet-<picture>.png). Takes a
// few minutes; not part of the test suite.

#include <obs.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../tests/harness/obs_host.h"
#include "bare-session.h"
#include "bench-support.h"
#include "ort-utils/ort-env.h"

namespace fs = std::filesystem;
using sorrelcut::test::Host;

namespace {

constexpr const char *SEGMENTATION_ID = "sorrelcut_segmentation_filter";
// The last of the option lines the filter logs once its network is in place.
constexpr const char *READY_LINE = "  Model file path: ";
constexpr const char *SKIMAGE = "/usr/lib/python3/dist-packages/skimage/data/";
constexpr const char *OPENCV_DATA = "/usr/share/doc/opencv-doc/examples/data/";
constexpr const char *OPENCV_HTML = "/usr/share/doc/opencv-doc/opencv4/html/";

struct Picture {
  std::string name;
  std::string path;
  std::string origin;
  bool people;
  // Why the reference matte is not used for this picture (it is plainly wrong there), or empty.
  std::string leftOut;
};

std::vector<Picture> pictures() {
  const std::string skimage = SKIMAGE, data = OPENCV_DATA, html = OPENCV_HTML;
  const std::string skimageOrigin = "scikit-image's data (python3-skimage)";
  const std::string opencvOrigin = "OpenCV's samples (opencv-doc)";
  return {
      {"astronaut", skimage + "astronaut.png", skimageOrigin, true, ""},
      {"cameraman", skimage + "camera.png", skimageOrigin, true, ""},
      {"footballer", data + "messi5.jpg", opencvOrigin, true, ""},
      {"two-players", data + "basketball1.png", opencvOrigin, true, ""},
      {"portrait", html + "face_swapped.jpg", opencvOrigin, true, ""},
      {"cat", skimage + "chelsea.png", skimageOrigin, false, ""},
      {"coffee", skimage + "coffee.png", skimageOrigin, false, ""},
      {"desk", data + "stuff.jpg", opencvOrigin, false, ""},
      {"building", data + "home.jpg", opencvOrigin, false, ""},
      {"fruit", data + "fruits.jpg", opencvOrigin, false, ""},
  };
}

cv::Mat readBGRA(const std::string &path) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty())
    throw std::runtime_error("cannot read " + path + " (scripts/setup.sh installs its package)");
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
        folder_(fs::path(network).parent_path() / "mattes") {
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(4);
    session_ = std::make_unique<Ort::Session>(env_, network.c_str(), options);
    fs::create_directories(folder_);
  }

  // 8-bit matte (255 = foreground) at the picture's size.
  cv::Mat matte(const std::string &name, const cv::Mat &bgra) {
    const fs::path cached = folder_ / (name + ".png");
    cv::Mat stored = cv::imread(cached.string(), cv::IMREAD_GRAYSCALE);
    if (!stored.empty() && stored.size() == bgra.size())
      return stored;
    constexpr int SIZE = 1024;
    cv::Mat rgb, resized;
    cv::cvtColor(bgra, rgb, cv::COLOR_BGRA2RGB);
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
    cv::resize(matte, back, bgra.size(), 0, 0, cv::INTER_LINEAR);
    back.convertTo(bytes, CV_8U, 255.0);
    cv::imwrite(cached.string(), bytes);
    return bytes;
  }

private:
  Ort::Env env_;
  fs::path folder_;
  std::unique_ptr<Ort::Session> session_;
};

// One segmentation filter with default settings and `model` on a picture source of the host,
// removed and released with this object.
class FilteredPicture {
public:
  // `changed`: settings other than the defaults, "key=value" (numbers, true or false).
  FilteredPicture(Host &host, const std::string &model, const cv::Mat &first,
                  const std::vector<std::string> &changed)
      : host_(host) {
    const int ready = sorrelcut::test::log().countStartingWith(READY_LINE);
    picture_ = host.createPicture(first, "quality picture");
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
    obs_source_filter_add(picture_, filter_);
    host.show(picture_);
    // The network's session is made beside the video; until it is there the source is shown as
    // it is. Then the masks of a second of frames.
    for (int frame = 0; sorrelcut::test::log().countStartingWith(READY_LINE) == ready; ++frame) {
      if (frame > 30 * 120)
        throw std::runtime_error("no session for " + model + " after two minutes");
      nextMask();
    }
    for (int frame = 0; frame < 30; ++frame)
      nextMask();
  }
  ~FilteredPicture() {
    host_.show(nullptr);
    obs_source_filter_remove(picture_, filter_);
    obs_source_release(filter_);
    Host::setPicture(picture_, cv::Mat());
  }
  FilteredPicture(const FilteredPicture &) = delete;
  FilteredPicture &operator=(const FilteredPicture &) = delete;

  // The filter's output of the next frame: its alpha is the mask (the background is made
  // transparent by default).
  cv::Mat nextMask() {
    const cv::Mat bgra = host_.renderFrames(picture_, 1);
    cv::Mat alpha;
    cv::extractChannel(bgra, alpha, 3);
    return alpha;
  }

  // Frames until the mask has not changed for `still` frames in a row (at least `least`, at
  // most `most` frames): the mask a viewer sees once the filter has settled on a still picture.
  cv::Mat settledMask(int least = 5, int still = 8, int most = 300) {
    cv::Mat previous = nextMask();
    int unchanged = 0;
    for (int frame = 1; frame < most; ++frame) {
      cv::Mat mask = nextMask();
      unchanged = cv::norm(mask, previous, cv::NORM_INF) == 0 ? unchanged + 1 : 0;
      previous = mask;
      if (frame >= least && unchanged >= still)
        break;
    }
    return previous;
  }

  void show(const cv::Mat &bgra) { Host::setPicture(picture_, bgra); }

private:
  Host &host_;
  obs_source_t *picture_ = nullptr;
  obs_source_t *filter_ = nullptr;
};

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

// The picture with the mask's outside darkened and its outline drawn, for checking by eye.
cv::Mat overlay(const cv::Mat &bgra, const cv::Mat &mask8, const std::string &label) {
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  cv::Mat shown = bgr * 0.35;
  bgr.copyTo(shown, person(mask8));
  shown.setTo(cv::Scalar(0, 255, 255), boundary(person(mask8)));
  cv::putText(shown, label, cv::Point(6, 20), cv::FONT_HERSHEY_SIMPLEX, 0.6, cv::Scalar(0, 0, 0),
              3);
  cv::putText(shown, label, cv::Point(6, 20), cv::FONT_HERSHEY_SIMPLEX, 0.6,
              cv::Scalar(255, 255, 255), 1);
  cv::Mat scaled;
  cv::resize(shown, scaled, cv::Size(320, 320 * bgra.rows / bgra.cols), 0, 0, cv::INTER_AREA);
  return scaled;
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
  double picturesPerFrame = 0;
};

// Frames t and t - 1 compared on what both show: t's columns [0, W - step) and t - 1's
// [step, W).
PanFigures panFigures(FilteredPicture &run, const cv::Mat &whole, const cv::Mat &referenceWhole) {
  run.show(whole(panWindow(0)).clone());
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

struct Scores {
  std::vector<double> iou, f2, f5, emptyShare;
  std::map<std::string, double> pictureIou, pictureEmptyShare;
  PanFigures pan;
  double bareMs = 0;
};

double mean(const std::vector<double> &values) {
  double sum = 0;
  for (double v : values)
    sum += v;
  return values.empty() ? 0 : sum / double(values.size());
}

} // namespace

int main(int argc, char **argv) {
  using namespace sorrelcut::bench;
  std::string out = "quality";
  int runs = 30;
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
    else {
      std::fprintf(stderr,
                   "usage: %s [--out=DIR] [--runs=N] [--networks=NAME,...] [--set=KEY=VALUE]...\n",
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
  std::printf("Load average %.1f at the start; reference mattes by ISNet (%s)\n", loadAverage(),
              isnet.c_str());
  for (const std::string &setting : changed)
    std::printf("Setting changed from its default: %s\n", setting.c_str());
  std::fflush(stdout);

  const std::vector<Picture> all = pictures();
  std::vector<cv::Mat> frames, references;
  cv::Mat panReference;
  {
    ReferenceMatte reference(isnet);
    for (const Picture &picture : all) {
      frames.push_back(readBGRA(picture.path));
      references.push_back(reference.matte(picture.name, frames.back()));
    }
    panReference = references[0];
  }
  const cv::Mat &panPicture = frames[0]; // the astronaut

  std::vector<Network> networks;
  std::vector<Network> installed = shippedNetworks();
  for (const Network &network : fetchedNetworks())
    installed.push_back(network);
  for (const Network &network : installed)
    if (network.segmentation && (only.empty() || only.find("," + network.name + ",") != only.npos))
      networks.push_back(network);

  Host &h = host();
  std::map<std::string, Scores> scores;
  std::map<std::string, std::vector<cv::Mat>> sheets; // picture -> tiles
  for (size_t p = 0; p < all.size(); ++p)
    sheets[all[p].name].push_back(overlay(frames[p], references[p], "reference (ISNet)"));

  for (const Network &network : networks) {
    Scores &s = scores[network.name];
    for (size_t p = 0; p < all.size(); ++p) {
      const Picture &picture = all[p];
      cv::Mat mask;
      {
        FilteredPicture run(h, network.modelSelection, frames[p], changed);
        mask = run.settledMask();
      }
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
      std::printf("%s / %s: person %.1f %% of the picture\n", network.name.c_str(),
                  picture.name.c_str(), 100 * share(found));
      std::fflush(stdout);
    }
    {
      FilteredPicture run(h, network.modelSelection, panPicture(panWindow(0)).clone(), changed);
      s.pan = panFigures(run, panPicture, panReference);
    }
  }
  stopHost();

  // Bare runs last, one after the other in this process, MediaPipe's among them.
  for (const Network &network : networks)
    scores[network.name].bareMs = bareRunMs(network, runs);
  const double mediapipeMs = scores.count("mediapipe") ? scores["mediapipe"].bareMs : 0;

  for (const auto &[name, tiles] : sheets) {
    int width = 0, height = 0;
    for (const cv::Mat &tile : tiles) {
      width += tile.cols;
      height = std::max(height, tile.rows);
    }
    cv::Mat sheet(height, width, CV_8UC3, cv::Scalar(40, 40, 40));
    int x = 0;
    for (const cv::Mat &tile : tiles) {
      tile.copyTo(sheet(cv::Rect(x, 0, tile.cols, tile.rows)));
      x += tile.cols;
    }
    cv::imwrite((fs::path(out) / ("sheet-" + name + ".png")).string(), sheet);
  }

  std::ostringstream table;
  const auto withPeople = std::count_if(all.begin(), all.end(), [](const Picture &picture) {
    return picture.people && picture.leftOut.empty();
  });
  table << "| network | IoU (" << withPeople << " pictures with people) | boundary F 2 px | "
        << "boundary F 5 px | person on pictures without people (mean / highest) | pan: mask "
           "pixels changed per frame | pan: frames with > 0.5 % of the person changed off the "
           "edge | pan: mask behind the picture (frames) | bare run, 1 thread (× MediaPipe) |\n"
        << "|---|---|---|---|---|---|---|---|---|\n";
  for (const Network &network : networks) {
    const Scores &s = scores[network.name];
    const double highest =
        s.emptyShare.empty() ? 0 : *std::max_element(s.emptyShare.begin(), s.emptyShare.end());
    table << "| " << network.name << " | " << fixed(mean(s.iou)) << " | " << fixed(mean(s.f2))
          << " | " << fixed(mean(s.f5)) << " | " << fixed(100 * mean(s.emptyShare), 1) << " % / "
          << fixed(100 * highest, 1) << " % | " << fixed(100 * s.pan.changedShare, 1) << " % | "
          << s.pan.flickerFrames << " of " << PAN_FRAMES - 1 << " | " << fixed(s.pan.lagFrames, 1)
          << " | " << fixed(s.bareMs) << " ms";
    if (mediapipeMs > 0)
      table << " (" << fixed(s.bareMs / mediapipeMs, 1) << " ×)";
    table << " |\n";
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
  table << "\nLoad average " << fixed(loadAverage(), 1) << " at the end.\n";
  std::printf("\n%s", table.str().c_str());
  std::ofstream(fs::path(out) / "quality.md") << table.str();
  return 0;
}
