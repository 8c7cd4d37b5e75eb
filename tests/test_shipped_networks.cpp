// The networks shipped in data/models through their adapters and runFilterModelInference, on a
// real photograph (the astronaut picture of scikit-image): the person masks agree with a
// hand-traced outline of the person (Robust Video Matting after five frames of the same
// picture, as its recurrent state settles), and the low-light enhancer brightens a darkened copy.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "astronaut_outline.h"
#include "inference/models/ModelMediapipe.h"
#include "inference/models/ModelRVM.h"
#include "inference/models/ModelSelfie.h"
#include "inference/models/ModelZeroDCE.h"
#include "session_fixture.h"

using namespace sorrelcut::test;

namespace {

double intersectionOverUnion(const cv::Mat &a, const cv::Mat &b) {
  const double intersection = cv::countNonZero(a & b);
  const double combined = cv::countNonZero(a | b);
  return combined > 0 ? intersection / combined : 0.0;
}

struct ShippedCase {
  const char *name;
  std::function<std::unique_ptr<Model>()> adapter;
  const char *file;
  Model::Shape input;
  Model::Shape output;
};

void PrintTo(const ShippedCase &c, std::ostream *out) {
  *out << c.file;
}

const ShippedCase SHIPPED_CASES[] = {
    {"MediaPipe",
     [] { return std::make_unique<ModelMediaPipe>(); },
     MODEL_MEDIAPIPE,
     {1, 144, 256, 3},
     {1, 144, 256, 2}},
    {"Selfie",
     [] { return std::make_unique<ModelSelfie>(); },
     MODEL_SELFIE,
     {1, 256, 256, 3},
     {1, 256, 256, 1}},
};

// Sessions on the source tree's data folder, where the shipped networks are.
class ShippedNetwork : public SessionTest, public testing::WithParamInterface<ShippedCase> {
protected:
  std::string dataPath() const override { return sourceDataPath(); }
};

} // namespace

TEST(AstronautOutline, IsAPlausiblePersonOutline) {
  const std::vector<cv::Point2d> vertices = outlineVertices();
  ASSERT_GE(vertices.size(), 20u);
  const cv::Mat mask = outlineMask(cv::Size(512, 512));
  const double share = cv::countNonZero(mask) / (512.0 * 512.0);
  EXPECT_GT(share, 0.2);
  EXPECT_LT(share, 0.8);
}

TEST_P(ShippedNetwork, MasksTheAstronautLikeTheTracedOutline) {
  const ShippedCase &c = GetParam();
  ASSERT_EQ(createSession(c.adapter(), c.file), OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_EQ(tf->inputDims, Model::Shapes{c.input});
  EXPECT_EQ(tf->outputDims, Model::Shapes{c.output});

  const cv::Mat picture = astronautBGRA();
  ASSERT_EQ(picture.size(), cv::Size(512, 512)) << ASTRONAUT;
  cv::Mat mask;
  ASSERT_TRUE(runFilterModelInference(tf, picture, mask));
  ASSERT_EQ(mask.size(), cv::Size(static_cast<int>(c.output[2]), static_cast<int>(c.output[1])));
  ASSERT_EQ(mask.type(), CV_8UC1);

  cv::Mat atPictureSize;
  cv::resize(mask, atPictureSize, picture.size(), 0, 0, cv::INTER_LINEAR);
  const cv::Mat person = atPictureSize >= 128; // 0.5
  const double iou = intersectionOverUnion(person, outlineMask(picture.size()));
  RecordProperty("iou", std::to_string(iou));
  std::printf("%s: IoU with the traced outline %.4f\n", c.file, iou);
  EXPECT_GE(iou, 0.9);
}

INSTANTIATE_TEST_SUITE_P(Segmentation, ShippedNetwork, testing::ValuesIn(SHIPPED_CASES),
                         [](const testing::TestParamInfo<ShippedCase> &info) {
                           return std::string(info.param.name);
                         });

class ShippedMatting : public SessionTest {
protected:
  std::string dataPath() const override { return sourceDataPath(); }

  // The matte of a run at the picture's size, as a person mask (0.5 and above).
  static cv::Mat personMask(const cv::Mat &matte, cv::Size size) {
    cv::Mat atPictureSize;
    cv::resize(matte, atPictureSize, size, 0, 0, cv::INTER_LINEAR);
    return atPictureSize >= 128;
  }
};

TEST_F(ShippedMatting, RvmMattesTheAstronautOnceItsStateHasSettled) {
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), MODEL_RVM), OBS_SORRELCUT_SESSION_SUCCESS);
  // The states at the size the network works at: 240 x 144 (ratio 0.75), halved four times.
  EXPECT_EQ(tf->inputDims, (Model::Shapes{{1, 3, 192, 320},
                                          {1, 16, 72, 120},
                                          {1, 20, 36, 60},
                                          {1, 40, 18, 30},
                                          {1, 64, 9, 15},
                                          {1}}));
  EXPECT_EQ(
      tf->outputDims,
      (Model::Shapes{
          {1, 1, 192, 320}, {1, 16, 72, 120}, {1, 20, 36, 60}, {1, 40, 18, 30}, {1, 64, 9, 15}}));

  const cv::Mat picture = astronautBGRA();
  ASSERT_EQ(picture.size(), cv::Size(512, 512)) << ASTRONAUT;
  std::vector<cv::Mat> mattes;
  for (int frame = 0; frame < 5; ++frame) {
    cv::Mat matte;
    ASSERT_TRUE(runFilterModelInference(tf, picture, matte));
    ASSERT_EQ(matte.size(), cv::Size(320, 192));
    ASSERT_EQ(matte.type(), CV_8UC1);
    mattes.push_back(matte.clone());
  }

  const cv::Mat person = personMask(mattes.back(), picture.size());
  const cv::Mat outline = outlineMask(picture.size());
  const double iou = intersectionOverUnion(person, outline);
  // The network mattes the person and leaves out the dark helmet she holds, which the outline
  // includes; away from the helmet the two agree closely. The TensorFlow.js graph itself gives
  // the same matte (tests/python/test_rvm_network.py); other input sizes, ratios and more frames
  // keep at most a third of the helmet (docs/robust_video_matting.md). A matte of exactly the
  // outline without the helmet disc would score 0.775.
  const cv::Mat awayFromHelmet = ~heldHelmet(picture.size());
  const double personIou = intersectionOverUnion(person & awayFromHelmet, outline & awayFromHelmet);
  RecordProperty("iou", std::to_string(iou));
  RecordProperty("iou_without_helmet", std::to_string(personIou));
  std::printf("%s after 5 frames: IoU with the traced outline %.4f, without the held helmet %.4f\n",
              MODEL_RVM, iou, personIou);
  // 0.978 at ratio 0.75 as at ratio 1; 0.972 at 0.7 and 0.92 at 0.65
  // (docs/robust_video_matting.md).
  EXPECT_GE(personIou, 0.97);
  EXPECT_GE(iou, 0.74);

  // The state carried from run to run changes the matte, and settles: the second run differs
  // from the first more than the fifth from the fourth.
  const double firstStep = cv::norm(mattes[1], mattes[0], cv::NORM_L1);
  const double lastStep = cv::norm(mattes[4], mattes[3], cv::NORM_L1);
  EXPECT_GT(firstStep, 0.0);
  EXPECT_LT(lastStep, firstStep);

  // A new session starts again from zero state: its first matte is the first one above.
  ASSERT_EQ(createSession(std::make_unique<ModelRVM>(), MODEL_RVM), OBS_SORRELCUT_SESSION_SUCCESS);
  cv::Mat again;
  ASSERT_TRUE(runFilterModelInference(tf, picture, again));
  EXPECT_EQ(cv::norm(again, mattes[0], cv::NORM_INF), 0.0);
}

class ShippedEnhancer : public SessionTest {
protected:
  std::string dataPath() const override { return sourceDataPath(); }
};

TEST_F(ShippedEnhancer, ZeroDceBrightensADarkenedPicture) {
  ASSERT_EQ(createSession(std::make_unique<ModelZeroDCE>(), MODEL_ENHANCE_ZERODCE),
            OBS_SORRELCUT_SESSION_SUCCESS);
  EXPECT_EQ(tf->inputDims, (Model::Shapes{{1, 3, 180, 320}}));
  EXPECT_EQ(tf->outputDims, (Model::Shapes{{180, 320, 3}}));

  const cv::Mat picture = astronautBGRA();
  ASSERT_FALSE(picture.empty()) << ASTRONAUT;
  cv::Mat dark;
  picture.convertTo(dark, CV_8U, 0.25); // alpha too, which the run drops
  cv::Mat enhanced;
  ASSERT_TRUE(runFilterModelInference(tf, dark, enhanced));
  ASSERT_EQ(enhanced.size(), cv::Size(320, 180));
  ASSERT_EQ(enhanced.type(), CV_8UC3);

  // The dark frame as the network saw it: RGB, squeezed to 320 x 180.
  cv::Mat darkRGB, seen;
  cv::cvtColor(dark, darkRGB, cv::COLOR_BGRA2RGB);
  cv::resize(darkRGB, seen, cv::Size(320, 180), 0, 0, cv::INTER_LINEAR);
  const cv::Scalar before = cv::mean(seen);
  const cv::Scalar after = cv::mean(enhanced);
  std::printf("Zero-DCE mean RGB before (%.1f, %.1f, %.1f), after (%.1f, %.1f, %.1f)\n", before[0],
              before[1], before[2], after[0], after[1], after[2]);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(after[c], 1.5 * before[c]) << "channel " << c;
    EXPECT_LT(after[c], 230.0) << "channel " << c;
  }
  // Brighter pixel by pixel almost everywhere, not just on average.
  cv::Mat brighter;
  cv::compare(enhanced.reshape(1), seen.reshape(1), brighter, cv::CMP_GE);
  EXPECT_GT(cv::countNonZero(brighter), 0.95 * brighter.total());
}
