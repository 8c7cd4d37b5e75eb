// Filters added to and removed from a source while the host renders it: the removal happens on
// this thread during the host's render of the filter, which then finds itself without parent
// and target halfway through.

#include <gtest/gtest.h>

#include <obs.h>

#include <opencv2/core.hpp>

#include <string>

#include "obs_host.h"

using sorrelcut::test::Host;

namespace {

struct ChurnCase {
  const char *name;
  const char *filterId;
  const char *model; // null: the filter's default network
  int cycles;        // fewer where every frame runs a network on the graphics thread
};

void PrintTo(const ChurnCase &c, std::ostream *os) {
  *os << c.name;
}

class FilterChurn : public testing::TestWithParam<ChurnCase> {};

} // namespace

TEST_P(FilterChurn, RemovingTheFilterWhileTheHostRendersItIsSafe) {
  const ChurnCase &c = GetParam();
  Host host;
  cv::Mat picture(72, 128, CV_8UC4, cv::Scalar(30, 90, 200, 255));
  obs_source_t *source = host.createPicture(picture);
  obs_source_t *clock = host.createPicture(cv::Mat(2, 2, CV_8UC4, cv::Scalar::all(255)), "clock");
  host.show(source);

  obs_data_t *settings = obs_data_create();
  if (c.model)
    obs_data_set_string(settings, "model_select", c.model);
  for (int cycle = 0; cycle < c.cycles; ++cycle) {
    obs_source_t *filter = obs_source_create_private(c.filterId, "churn", settings);
    ASSERT_NE(filter, nullptr);
    obs_source_filter_add(source, filter);
    // The host renders the filter on its graphics thread; the removal races that render.
    host.renderFrames(clock, 1 + cycle % 3);
    obs_source_filter_remove(source, filter);
    obs_source_release(filter);
  }
  obs_data_release(settings);

  // The source is drawn as it is once the filters are gone.
  const cv::Mat out = host.renderFrames(source, 2);
  ASSERT_EQ(out.size(), picture.size());
  EXPECT_EQ(cv::norm(out, picture, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    BothFilters, FilterChurn,
    testing::Values(
        ChurnCase{"EnhanceWithoutNetwork", "sorrelcut_enhance_filter", nullptr, 60},
        ChurnCase{"EnhanceZeroDce", "sorrelcut_enhance_filter", "models/zero_dce_180x320.onnx", 15},
        ChurnCase{"SegmentationMediaPipe", "sorrelcut_segmentation_filter", nullptr, 60}),
    [](const testing::TestParamInfo<ChurnCase> &info) { return std::string(info.param.name); });
