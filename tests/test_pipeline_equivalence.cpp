// The segmentation tick against a plain implementation of the same steps, written here with
// the library calls as they stand (a deep copy of every frame, cv::PSNR, a full-frame colour
// conversion before the resize, fresh matrices everywhere). Both run the real network of the
// data folder over one recorded sequence of frames: moving content, a still stretch, frames on
// both sides of the similarity threshold, a change of frame size and back. After every tick the
// published masks must be identical, byte for byte.

#include <gtest/gtest.h>

#include <obs.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "inference/FilterData.h"
#include "segmentation/background-filter.h"
#include "segmentation/mask-pipeline.h"
#include "obs_host.h"
#include "inference/ort-session-utils.h"
#include "segmentation/stack-blur.h"

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace {

using sorrelcut::test::Host;

// --- The recorded sequence ------------------------------------------------------------------

cv::Mat personPicture() {
  cv::Mat picture =
      cv::imread("/usr/lib/python3/dist-packages/skimage/data/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) {
    // A drawn figure when the photograph is not installed: head and shoulders on a textured
    // wall.
    picture = cv::Mat(512, 512, CV_8UC3, cv::Scalar(180, 140, 90));
    cv::Mat noise(picture.size(), CV_8UC3);
    cv::RNG(7).fill(noise, cv::RNG::UNIFORM, 0, 40);
    picture += noise;
    cv::ellipse(picture, {256, 170}, {70, 90}, 0, 0, 360, cv::Scalar(120, 150, 200), -1);
    cv::ellipse(picture, {256, 520}, {200, 260}, 0, 180, 360, cv::Scalar(60, 60, 160), -1);
  }
  cv::Mat bgra;
  cv::cvtColor(picture, bgra, cv::COLOR_BGR2BGRA);
  return bgra;
}

// The person at full height in front of a blurred copy of the picture, `position` steps of a
// 20th of the width from the centre.
cv::Mat scene(const cv::Mat &person, cv::Size size, int position) {
  cv::Mat frame;
  cv::resize(person, frame, size, 0, 0, cv::INTER_LINEAR);
  cv::GaussianBlur(frame, frame, {0, 0}, size.width / 60.0);
  cv::Mat scaled;
  cv::resize(person, scaled, {size.height, size.height}, 0, 0, cv::INTER_AREA);
  const int left = (size.width - size.height) / 2 + position * (size.width / 20);
  const cv::Rect target = cv::Rect(left, 0, size.height, size.height) & cv::Rect({}, size);
  scaled(cv::Rect(target.x - left, 0, target.width, target.height)).copyTo(frame(target));
  return frame;
}

cv::Mat withNoise(const cv::Mat &frame, uint64_t seed) {
  cv::Mat noise(frame.size(), frame.type());
  cv::RNG(seed).fill(noise, cv::RNG::UNIFORM, 0, 2);
  cv::Mat noisy;
  cv::add(frame, noise, noisy);
  return noisy;
}

// `frame` with its top `rows` rows brightened by 40.
cv::Mat withBrightTop(const cv::Mat &frame, int rows) {
  cv::Mat changed = frame.clone();
  changed.rowRange(0, rows) += cv::Scalar::all(40);
  return changed;
}

// The two frames around the similarity threshold against `reference`: the first with the most
// brightened rows whose PSNR is still above `thresholdDb` (skipped), the second with one row
// more (computed).
std::pair<cv::Mat, cv::Mat> framesAroundThreshold(const cv::Mat &reference, float thresholdDb) {
  int above = 0;
  int below = reference.rows;
  while (below - above > 1) {
    const int middle = (above + below) / 2;
    if (cv::PSNR(reference, withBrightTop(reference, middle), 255.0) > thresholdDb) {
      above = middle;
    } else {
      below = middle;
    }
  }
  return {withBrightTop(reference, above), withBrightTop(reference, below)};
}

std::vector<cv::Mat> recordedSequence(float thresholdDb) {
  const cv::Mat person = personPicture();
  const cv::Size wide(1280, 720);
  const cv::Size other(854, 480); // 854 x 4 bytes: rows end off any vector width
  std::vector<cv::Mat> frames;
  for (int position = -4; position <= 3; position++) {
    frames.push_back(scene(person, wide, position));
  }
  // Still long enough for the mask to settle (the temporal blend lets go of the moving frames)
  // and then be skipped.
  const cv::Mat still = frames.back();
  for (int i = 0; i < 6; i++) {
    frames.push_back(still.clone());
  }
  for (uint64_t seed = 1; seed <= 3; seed++) {
    frames.push_back(withNoise(still, seed));
  }
  auto [justAbove, justBelow] = framesAroundThreshold(still, thresholdDb);
  frames.push_back(justAbove);
  frames.push_back(justBelow);
  for (int position = -2; position <= 3; position++) {
    frames.push_back(scene(person, other, position));
  }
  frames.push_back(frames.back().clone());
  for (int position = 3; position >= 1; position--) {
    frames.push_back(scene(person, wide, position));
  }
  return frames;
}

// --- The plain implementation ---------------------------------------------------------------

struct Settings {
  std::string model = "models/mediapipe.onnx";
  bool enableThreshold = true;
  double threshold = 0.5;
  double contourFilter = 0.05;
  double smoothContour = 0.5;
  double feather = 0.0;
  double temporalSmoothFactor = 0.85;
  double imageSimilarityThreshold = 35.0;
  bool enableImageSimilarity = true;
  int maskEveryXFrames = 1;
};

obs_data_t *filterSettings(const Settings &s) {
  obs_data_t *data = obs_data_create();
  background_settings_defaults(data);
  obs_data_set_string(data, "model_select", s.model.c_str());
  obs_data_set_string(data, "useGPU", "cpu");
  obs_data_set_int(data, "numThreads", 1);
  obs_data_set_bool(data, "enable_threshold", s.enableThreshold);
  obs_data_set_double(data, "threshold", s.threshold);
  obs_data_set_double(data, "contour_filter", s.contourFilter);
  obs_data_set_double(data, "smooth_contour", s.smoothContour);
  obs_data_set_double(data, "feather", s.feather);
  obs_data_set_double(data, "temporal_smooth_factor", s.temporalSmoothFactor);
  obs_data_set_double(data, "image_similarity_threshold", s.imageSimilarityThreshold);
  obs_data_set_bool(data, "enable_image_similarity", s.enableImageSimilarity);
  obs_data_set_int(data, "mask_every_x_frames", s.maskEveryXFrames);
  // The plain pipeline scales the mask bilinearly: the filter's path without edge refinement.
  obs_data_set_bool(data, "refine_edges", false);
  // The synchronous tick is the one compared with the plain pipeline frame by frame.
  obs_data_set_bool(data, "async_inference", false);
  return data;
}

// The regions of `value` in a binary mask (pixels connected through their 8 neighbours) of at
// most `limit` pixels take the other value, but with `keepAtTheEdge` none that has a pixel on
// the mask's edge: each region found by a walk from pixel to pixel.
void removeSmallRegions(cv::Mat &mask, uint8_t value, double limit, bool keepAtTheEdge) {
  std::vector<bool> seen(mask.total(), false);
  std::vector<cv::Point> region;
  for (int y = 0; y < mask.rows; y++) {
    for (int x = 0; x < mask.cols; x++) {
      if (mask.at<uint8_t>(y, x) != value || seen[size_t(y) * mask.cols + x]) {
        continue;
      }
      region.assign(1, cv::Point(x, y));
      seen[size_t(y) * mask.cols + x] = true;
      for (size_t next = 0; next < region.size(); next++) {
        const cv::Point p = region[next];
        for (int dy = -1; dy <= 1; dy++) {
          for (int dx = -1; dx <= 1; dx++) {
            const cv::Point q(p.x + dx, p.y + dy);
            if (q.x < 0 || q.y < 0 || q.x >= mask.cols || q.y >= mask.rows ||
                mask.at<uint8_t>(q) != value || seen[size_t(q.y) * mask.cols + q.x]) {
              continue;
            }
            seen[size_t(q.y) * mask.cols + q.x] = true;
            region.push_back(q);
          }
        }
      }
      const bool atTheEdge = std::any_of(region.begin(), region.end(), [&](const cv::Point &p) {
        return p.x == 0 || p.y == 0 || p.x == mask.cols - 1 || p.y == mask.rows - 1;
      });
      if (double(region.size()) <= limit && !(keepAtTheEdge && atTheEdge)) {
        for (const cv::Point &p : region) {
          mask.at<uint8_t>(p) = uint8_t(255 - value);
        }
      }
    }
  }
}

struct RecordDeleter {
  void operator()(filter_data *record) const { destroy_filter_record(record); }
};

// Every step of the tick in the plainest form, on state of its own and a session of its own
// for the same network file (runs on one thread are deterministic).
class ReferenceTick {
public:
  explicit ReferenceTick(const Settings &settings) : s_(settings) {
    network_.reset(create_filter_record<filter_data>());
    network_->env = sharedOrtEnv();
    network_->model = createSegmentationModel(s_.model);
    if (createOrtSession(network_.get(), {s_.model, USEGPU_CPU, 1}) !=
        OBS_SORRELCUT_SESSION_SUCCESS) {
      throw std::runtime_error("no reference session for " + s_.model);
    }
  }

  void tick(const cv::Mat &inputBGRA) {
    cv::Mat frame = inputBGRA.clone();

    const float similarityThreshold = float(s_.imageSimilarityThreshold);
    if (s_.enableImageSimilarity && !lastImage_.empty() && lastImage_.size() == frame.size() &&
        cv::PSNR(lastImage_, frame, 255.0) > similarityThreshold) {
      skippedAsSimilar++;
      return;
    }

    if (backgroundMask.empty()) {
      backgroundMask = cv::Mat(frame.size(), CV_8UC1, cv::Scalar(255));
    }

    count_ = (count_ + 1) % std::max(s_.maskEveryXFrames, 1);
    if (count_ != 0) {
      skippedByCount++;
      return;
    }

    const cv::Mat output = infer(frame);
    const float threshold = float(s_.threshold);
    cv::Mat mask;
    if (s_.enableThreshold) {
      mask = output < uint8_t(int(255.0f * threshold));
    } else {
      mask = 255 - output;
    }

    const float factor = float(s_.temporalSmoothFactor);
    const cv::Mat unblended = mask.clone();
    bool settled = true;
    if (factor > 0.f && factor < 1.f && !lastMask_.empty() && lastMask_.size() == mask.size()) {
      const double weight = s_.enableThreshold ? std::max(factor, threshold) : factor;
      cv::addWeighted(mask, weight, lastMask_, 1.0 - weight, 0.0, mask);
      settled = cv::norm(mask, unblended, cv::NORM_INF) <= 2.0 ||
                cv::norm(mask, lastMask_, cv::NORM_INF) == 0.0;
    }
    lastMask_ = mask.clone();

    if (s_.enableThreshold) {
      const float contour = float(s_.contourFilter);
      if (contour > 0.f && contour < 1.f) {
        const double limit = double(mask.total()) * contour;
        mask = mask > 128;
        removeSmallRegions(mask, 255, limit, true);
        removeSmallRegions(mask, 0, limit, false);
      }
      const float smooth = float(s_.smoothContour);
      if (smooth > 0.f) {
        int k = int(smooth * 11.0f + 3.0f);
        k += k % 2 == 0 ? 1 : 0;
        stackBlur(mask, mask, cv::Size(k, k));
      }
      cv::resize(mask, mask, frame.size(), 0, 0, cv::INTER_LINEAR);
      if (smooth > 0.f) {
        mask = mask > 128;
      }
      const float feather = float(s_.feather);
      if (feather > 0.f) {
        int k = int(feather * 40.0f);
        k += k % 2 == 0 ? 1 : 0;
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), k / 3);
        cv::boxFilter(mask, mask, CV_8U, cv::Size(k, k));
      }
    }

    backgroundMask = mask.clone();
    // The reference of the similarity test is a frame whose mask has settled: its blend
    // converged, or enough computed frames in a row were similar to the first of them that the
    // masks from before weigh no more than 2 levels (a still picture with noise).
    if (s_.enableImageSimilarity) {
      if (!stillFirst_.empty() && stillFirst_.size() == frame.size() &&
          cv::PSNR(stillFirst_, frame, 255.0) > similarityThreshold) {
        ++stillCount_;
      } else {
        stillFirst_ = frame;
        stillCount_ = 0;
      }
      // The masks before the stretch weigh (1 - w)^n in the n-th blend since.
      bool forgotten = true;
      if (factor > 0.f && factor < 1.f) {
        const double weight = s_.enableThreshold ? std::max(factor, threshold) : factor;
        forgotten = 255.0 * std::pow(1.0 - std::min(double(weight), 1.0), stillCount_) <= 2.0;
      }
      lastImage_ = settled || forgotten ? frame : cv::Mat();
    }
    computed++;
  }

  // What the network was fed last (input buffer 0).
  const std::vector<float> &networkInput() const { return network_->inputTensorValues.at(0); }

  cv::Mat backgroundMask;
  int computed = 0;
  int skippedAsSimilar = 0;
  int skippedByCount = 0;

private:
  // The network run as the plain sequence: colour conversion of the whole frame, resize,
  // float, the adapter's steps, 8 bits.
  cv::Mat infer(const cv::Mat &frame) {
    filter_data &n = *network_;
    cv::Mat rgb;
    cv::cvtColor(frame, rgb, cv::COLOR_BGRA2RGB);
    uint32_t width = 0, height = 0;
    n.model->getNetworkInputSize(n.inputDims, width, height);
    cv::Mat resized;
    cv::resize(rgb, resized, cv::Size(int(width), int(height)), 0, 0, cv::INTER_LINEAR);
    cv::Mat resizedFloat;
    resized.convertTo(resizedFloat, CV_32F);
    cv::Mat prepared;
    n.model->prepareInputToNetwork(resizedFloat, prepared);
    n.model->loadInputToTensor(prepared, width, height, n.inputTensorValues);
    n.model->runNetworkInference(n.session, n.inputNames, n.outputNames, n.inputTensor,
                                 n.outputTensor);
    cv::Mat outputImage = n.model->getNetworkOutput(n.outputDims, n.outputTensorValues);
    n.model->assignOutputToInput(n.outputTensorValues, n.inputTensorValues);
    n.model->postprocessOutput(outputImage);
    cv::Mat output;
    outputImage.convertTo(output, CV_8U, 255.0);
    return output;
  }

  Settings s_;
  std::unique_ptr<filter_data, RecordDeleter> network_;
  cv::Mat lastImage_;
  cv::Mat stillFirst_; // the first of the computed frames similar to each other
  int stillCount_ = 0; // computed frames similar to stillFirst_ after it
  cv::Mat lastMask_;
  int count_ = 0;
};

// --- The cases ------------------------------------------------------------------------------

struct EquivalenceCase {
  std::string name;
  Settings settings;
};

std::ostream &operator<<(std::ostream &out, const EquivalenceCase &c) {
  return out << c.name;
}

std::vector<EquivalenceCase> equivalenceCases() {
  std::vector<EquivalenceCase> cases;
  cases.push_back({"defaults", Settings{}});
  Settings feather;
  feather.feather = 0.5;
  cases.push_back({"feather_half", feather});
  Settings soft;
  soft.enableThreshold = false;
  cases.push_back({"soft_mask", soft});
  Settings everyOther;
  everyOther.enableImageSimilarity = false;
  everyOther.maskEveryXFrames = 2;
  cases.push_back({"every_second_frame_without_similarity", everyOther});
  Settings bare;
  bare.contourFilter = 0.0;
  bare.smoothContour = 0.0;
  bare.temporalSmoothFactor = 0.0;
  bare.feather = 1.0;
  cases.push_back({"no_smoothing_full_feather", bare});
  Settings selfie;
  selfie.model = "models/selfie_segmentation.onnx";
  selfie.threshold = 0.4;
  selfie.smoothContour = 1.0;
  // This network sees the person in these frames as a few pieces of 2 to 6 % of the picture,
  // which the default limit (5 %) would remove as specks; 1 % keeps them.
  selfie.contourFilter = 0.01;
  cases.push_back({"selfie_segmentation", selfie});
  return cases;
}

class PipelineEquivalence : public ::testing::TestWithParam<EquivalenceCase> {
protected:
  void SetUp() override {
    host_ = std::make_unique<Host>();
    obs_module_set_pointer(host_->module());
    // The filter's own source only has to exist and be enabled: nothing renders this record,
    // and the host does not tick it (it is not attached to anything), so the test thread is
    // its only caller.
    picture_ = host_->createPicture(cv::Mat(16, 16, CV_8UC4, cv::Scalar::all(0)));
  }

  void TearDown() override { host_.reset(); }

  std::unique_ptr<Host> host_;
  obs_source_t *picture_ = nullptr;
};

TEST_P(PipelineEquivalence, SameMaskAfterEveryTick) {
  const Settings &s = GetParam().settings;
  const std::vector<cv::Mat> frames = recordedSequence(float(s.imageSimilarityThreshold));

  obs_data_t *data = filterSettings(s);
  auto *filter = static_cast<sorrelcut_filter *>(sorrelcut_filter_info.create(data, picture_));
  obs_data_release(data);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(filter->model, nullptr) << "no session for " << s.model;

  ReferenceTick reference(s);
  int masksWithPersonAndBackground = 0;
  for (size_t i = 0; i < frames.size(); i++) {
    // As the read-back publishes a frame: a new matrix of its own, with the size of the frame
    // it shows, under the frame lock.
    {
      std::lock_guard<std::mutex> lock(filter->inputBGRALock);
      filter->inputBGRA = frames[i].clone();
      filter->inputBGRAInfo = {frames[i].size(), i};
    }
    sorrelcut_filter_info.video_tick(filter, 0.0f);
    reference.tick(frames[i]);

    std::lock_guard<std::mutex> lock(filter->outputLock);
    const cv::Mat &mask = filter->backgroundMask;
    ASSERT_EQ(mask.size(), reference.backgroundMask.size()) << "tick " << i;
    ASSERT_EQ(mask.type(), reference.backgroundMask.type()) << "tick " << i;
    ASSERT_EQ(cv::countNonZero(mask != reference.backgroundMask), 0)
        << "tick " << i << ": masks differ";
    // The frame reached the network as the same floats, bit for bit (a mask alone could hide
    // a small difference in the conversion).
    ASSERT_TRUE(filter->inputTensorValues.at(0) == reference.networkInput())
        << "tick " << i << ": network inputs differ";
    const int background = cv::countNonZero(mask == 255);
    masksWithPersonAndBackground += background > 0 && size_t(background) < mask.total() ? 1 : 0;
  }

  // The sequence did what it is for: the network found the person, masks were computed at
  // both sizes, and frames were skipped as the settings say.
  EXPECT_GE(masksWithPersonAndBackground, int(frames.size()) / 2);
  EXPECT_GE(reference.computed, s.maskEveryXFrames > 1 ? 8 : 14);
  if (s.enableImageSimilarity) {
    EXPECT_GE(reference.skippedAsSimilar, 8);
  } else {
    EXPECT_GE(reference.skippedByCount, 10);
  }
  sorrelcut_filter_info.destroy(filter);
}

INSTANTIATE_TEST_SUITE_P(Settings, PipelineEquivalence, ::testing::ValuesIn(equivalenceCases()),
                         [](const auto &info) { return info.param.name; });

// --- The fused frame-sized steps against the library's calls -------------------------------

// Masks as the clean-up meets them: a blurred silhouette (a smooth band straddling 128 along
// the edges), noise (values on both sides everywhere), noise just around 128, a plain 0/255
// disc, a rectangle (long straight edges, whose influence reaches farthest), and two
// neighbouring grey levels (a neighbourhood that is almost, but not quite, uniform).
constexpr int MASK_PATTERNS = 6;

cv::Mat maskPattern(cv::Size size, int kind, cv::RNG &rng) {
  cv::Mat mask(size, CV_8UC1, cv::Scalar(255));
  if (kind == 0) {
    cv::ellipse(mask, {size.width / 2, size.height}, {std::max(1, size.width / 4), size.height}, 0,
                0, 360, cv::Scalar(0), -1);
    cv::GaussianBlur(mask, mask, {0, 0}, 1.0 + rng.uniform(0.0, 3.0));
  } else if (kind == 1) {
    rng.fill(mask, cv::RNG::UNIFORM, 0, 256);
  } else if (kind == 2) {
    rng.fill(mask, cv::RNG::UNIFORM, 124, 135); // all around the binarisation level
  } else if (kind == 3) {
    cv::circle(mask, {size.width / 3, size.height / 2}, std::max(1, size.height / 3), cv::Scalar(0),
               -1);
  } else if (kind == 4) {
    mask(cv::Rect(size.width / 4, size.height / 5, std::max(1, size.width / 2),
                  std::max(1, size.height / 2)))
        .setTo(0);
  } else {
    mask.setTo(100);
    mask.colRange(size.width / 2, size.width).setTo(101);
  }
  return mask;
}

TEST(FusedMaskSteps, ResizeAndBinarizeGiveTheLibrarysBytes) {
  cv::RNG rng(2024);
  const cv::Size networkSizes[] = {{256, 144}, {256, 256}, {320, 192}, {320, 320}, {1024, 1024}};
  const cv::Size frameSizes[] = {{1280, 720}, {1920, 1080}, {854, 480}, {3840, 2160}};
  std::vector<std::pair<cv::Size, cv::Size>> cases;
  for (const cv::Size &from : networkSizes) {
    for (const cv::Size &to : frameSizes) {
      if (to.width >= from.width && to.height >= from.height) {
        cases.push_back({from, to});
      }
    }
  }
  // Random pairs, down to one row or column and up to equal sizes; and shrinking, which takes
  // the library's own path.
  for (int i = 0; i < 300; i++) {
    const cv::Size from(rng.uniform(1, 300), rng.uniform(1, 200));
    cases.push_back({from, {from.width + rng.uniform(0, 900), from.height + rng.uniform(0, 600)}});
  }
  cases.push_back({{256, 144}, {200, 100}});
  cases.push_back({{256, 144}, {512, 100}});

  for (const auto &[from, to] : cases) {
    for (int kind = 0; kind < MASK_PATTERNS; kind++) {
      const cv::Mat mask = maskPattern(from, kind, rng);
      cv::Mat expected;
      cv::resize(mask, expected, to, 0, 0, cv::INTER_LINEAR);
      expected = expected > 128;
      cv::Mat actual;
      resizeAndBinarizeMask(mask, to, actual);
      ASSERT_EQ(actual.size(), expected.size());
      ASSERT_EQ(cv::countNonZero(actual != expected), 0)
          << from << " to " << to << ", pattern " << kind;
    }
  }
}

// As the tick uses it: one plan, the result alternating between two matrices (the tick's
// buffer and the published mask), masks that move a little, jump, turn uniform, change size.
TEST(FusedMaskSteps, ContourFilterRemovesWhatThePlainWalkRemoves) {
  cv::RNG rng(77);
  std::vector<cv::Size> sizes = {{256, 144}, {256, 256}, {320, 192}, {1, 1}, {1, 60}, {60, 1}};
  for (int i = 0; i < 40; i++) {
    sizes.push_back({rng.uniform(1, 120), rng.uniform(1, 90)});
  }
  for (const cv::Size &size : sizes) {
    std::vector<cv::Mat> masks;
    for (int kind = 0; kind < MASK_PATTERNS; kind++) {
      masks.push_back(maskPattern(size, kind, rng));
    }
    // Scattered pixels of both kinds at several densities: regions of every size and shape,
    // joined at corners.
    for (int percent : {3, 30, 50, 70, 97}) {
      cv::Mat noise(size, CV_8UC1);
      rng.fill(noise, cv::RNG::UNIFORM, 0, 100);
      masks.push_back(noise < percent);
    }
    for (size_t m = 0; m < masks.size(); m++) {
      for (float limit : {0.001f, 0.01f, 0.05f, 0.3f, 0.6f}) {
        cv::Mat expected = masks[m] > 128;
        const double pixels = double(expected.total()) * limit;
        removeSmallRegions(expected, 255, pixels, true);
        removeSmallRegions(expected, 0, pixels, false);
        cv::Mat actual = masks[m].clone();
        contourFilter(actual, limit);
        ASSERT_EQ(actual.size(), expected.size());
        ASSERT_EQ(cv::countNonZero(actual != expected), 0)
            << size << ", mask " << m << ", limit " << limit;
      }
    }
  }
}

TEST(FusedMaskSteps, ResizeAndBinarizeIntoReusedMatricesGiveTheLibrarysBytes) {
  cv::RNG rng(99);
  MaskBuffers buffers;
  cv::Mat published;
  struct Step {
    cv::Size from, to;
    int kind; // pattern, or -1: a disc moved by `shift`
    int shift;
  };
  std::vector<Step> steps;
  for (int shift = 0; shift < 12; shift++)
    steps.push_back({{256, 144}, {1920, 1080}, -1, shift});
  steps.push_back({{256, 144}, {1920, 1080}, 1, 0}); // noise
  steps.push_back({{256, 144}, {1920, 1080}, 1, 0});
  steps.push_back({{256, 144}, {1920, 1080}, -2, 0}); // all background
  steps.push_back({{256, 144}, {1920, 1080}, -3, 0}); // all person
  for (int shift = 0; shift < 4; shift++)
    steps.push_back({{256, 144}, {854, 480}, -1, shift});
  for (int shift = 0; shift < 4; shift++)
    steps.push_back({{320, 192}, {854, 480}, -1, 3 * shift});
  for (int kind = 0; kind < MASK_PATTERNS; kind++)
    steps.push_back({{256, 144}, {1920, 1080}, kind, 0});

  for (size_t i = 0; i < steps.size(); i++) {
    const Step &step = steps[i];
    cv::Mat mask;
    if (step.kind >= 0) {
      mask = maskPattern(step.from, step.kind, rng);
    } else {
      mask = cv::Mat(step.from, CV_8UC1, cv::Scalar(step.kind == -3 ? 0 : 255));
      if (step.kind == -1) {
        cv::circle(mask, {step.from.width / 3 + step.shift * 2, step.from.height / 2},
                   step.from.height / 3, cv::Scalar(0), -1);
        cv::GaussianBlur(mask, mask, {0, 0}, 2.0);
      }
    }
    MaskSettings settings;
    settings.temporalSmoothFactor = 0.f;
    settings.contourFilter = 0.f;
    settings.smoothContour = 0.01f; // the smallest kernel
    cv::Mat expected = mask.clone();
    smoothMask(expected, settings.smoothContour);
    cv::resize(expected, expected, step.to, 0, 0, cv::INTER_LINEAR);
    expected = expected > 128;
    cv::Mat working = mask.clone();
    cv::Mat last;
    cv::Mat &result = cleanMask(working, last, settings, step.to, buffers);
    ASSERT_EQ(result.size(), expected.size()) << "step " << i;
    ASSERT_EQ(cv::countNonZero(result != expected), 0) << "step " << i;
    std::swap(published, result);
  }
}

TEST(FusedMaskSteps, ResizingBeforeTheColourConversionGivesTheSameBytes) {
  // The network input is resized as BGRA and converted to RGB afterwards; this is the
  // library's property that makes it the same as converting the whole frame first.
  cv::RNG rng(7);
  std::vector<std::pair<cv::Size, cv::Size>> cases = {
      {{1920, 1080}, {256, 144}}, {{1280, 720}, {256, 256}}, {{3840, 2160}, {320, 192}},
      {{854, 480}, {256, 144}},   {{100, 50}, {256, 144}},   {{1920, 1080}, {1024, 1024}}};
  for (int i = 0; i < 200; i++) {
    cases.push_back(
        {{rng.uniform(1, 1000), rng.uniform(1, 600)}, {rng.uniform(1, 400), rng.uniform(1, 300)}});
  }
  for (const auto &[from, to] : cases) {
    cv::Mat frame(from, CV_8UC4);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    cv::Mat rgb, expected;
    cv::cvtColor(frame, rgb, cv::COLOR_BGRA2RGB);
    cv::resize(rgb, expected, to, 0, 0, cv::INTER_LINEAR);
    cv::Mat resized, actual;
    cv::resize(frame, resized, to, 0, 0, cv::INTER_LINEAR);
    cv::cvtColor(resized, actual, cv::COLOR_BGRA2RGB);
    ASSERT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << from << " to " << to;
  }
}

TEST(FusedMaskSteps, SmoothingNearTheEdgesGivesTheWholeBlur) {
  cv::RNG rng(11);
  std::vector<cv::Mat> masks;
  for (const cv::Size size : {cv::Size(256, 144), cv::Size(256, 256), cv::Size(320, 192),
                              cv::Size(17, 9), cv::Size(1, 1), cv::Size(3, 40)}) {
    for (int kind = 0; kind < MASK_PATTERNS; kind++) {
      cv::Mat mask = maskPattern(size, kind, rng);
      cv::threshold(mask, mask, 127, 255, cv::THRESH_BINARY);
      masks.push_back(mask);
    }
    masks.push_back(cv::Mat(size, CV_8UC1, cv::Scalar(255))); // no edge at all
    cv::Mat corner(size, CV_8UC1, cv::Scalar(0));
    corner.at<uint8_t>(size.height - 1, size.width - 1) = 255; // one edge, in a corner
    masks.push_back(corner);
  }
  for (const cv::Mat &mask : masks) {
    for (float smooth : {0.01f, 0.5f, 1.0f}) {
      const int k = smoothKernelSize(smooth);
      cv::Mat expected;
      stackBlur(mask, expected, cv::Size(k, k));
      cv::Mat actual = mask.clone();
      smoothMask(actual, smooth);
      ASSERT_EQ(cv::countNonZero(actual != expected), 0) << mask.size() << ", kernel " << k;
    }
  }
}

TEST(FusedMaskSteps, FeatheringByBlocksGivesTheLibrarysBytes) {
  cv::RNG rng(13);
  // Widths on and off the 64-column blocks and the library's vector widths.
  const cv::Size sizes[] = {{1280, 720}, {854, 480}, {1921, 1081}, {100, 37}, {64, 64}, {65, 200}};
  for (const cv::Size &size : sizes) {
    for (int kind = 0; kind < MASK_PATTERNS; kind++) {
      // Binary masks (after binarisation) and soft-edged ones (no smoothing, resized).
      cv::Mat small =
          maskPattern({std::max(1, size.width / 5), std::max(1, size.height / 5)}, kind, rng);
      cv::Mat mask;
      cv::resize(small, mask, size, 0, 0, cv::INTER_LINEAR);
      if (kind % 2 == 0) {
        mask = mask > 128;
      }
      for (float feather : {0.1f, 0.5f, 1.0f}) {
        const int k = featherKernelSize(feather);
        cv::Mat expected = mask.clone();
        cv::dilate(expected, expected, cv::Mat(), cv::Point(-1, -1), k / 3);
        cv::boxFilter(expected, expected, CV_8U, cv::Size(k, k));
        cv::Mat actual = mask.clone();
        cv::Mat dilated;
        featherMask(actual, feather, dilated);
        ASSERT_EQ(cv::countNonZero(actual != expected), 0)
            << size << ", pattern " << kind << ", feather " << feather;
      }
    }
  }
}

} // namespace
