// The plug-in on an ONNX Runtime that does not offer API version 17. This program runs with a
// stand-in runtime (ort_stub_runtime.c) ahead of the real one on the library path: its GetApi
// answers null. Nothing may crash: the API table stays unset, sessions are refused with code 5
// and one log line, and the filters load and pass their pictures through.

#include <gtest/gtest.h>

#include <obs-module.h>

#include <onnxruntime_cxx_api.h>

#include <opencv2/core.hpp>

#include <string>
#include <vector>

#include "inference/FilterData.h"
#include "base/consts.h"
#include "inference/models/ModelMediapipe.h"
#include "obs_host.h"
#include "inference/ort-session-utils.h"
#include "base/plugin-support.h"

using sorrelcut::test::Host;
using sorrelcut::test::log;

extern "C" void obs_module_set_pointer(obs_module_t *module);

namespace {
constexpr const char *STUB_VERSION = "0.0.0-without-api";
}

TEST(RuntimeWithoutApi, TheStandInIsTheLoadedRuntime) {
  ASSERT_STREQ(OrtGetApiBase()->GetVersionString(), STUB_VERSION)
      << "the test must run with the stand-in runtime on LD_LIBRARY_PATH";
  EXPECT_EQ(OrtGetApiBase()->GetApi(SORRELCUT_ORT_API_VERSION), nullptr);
  EXPECT_FALSE(ortApiAvailable());
}

TEST(RuntimeWithoutApi, SessionCreationRefusesWithCode5AndOneLine) {
  ASSERT_STREQ(OrtGetApiBase()->GetVersionString(), STUB_VERSION);
  Host host;
  obs_module_set_pointer(host.module());
  log().clear();

  // The filters leave the environment null on such a runtime; the record is made as theirs.
  filter_data *tf = create_filter_record<filter_data>();
  const NetworkSlot::Request request{MODEL_MEDIAPIPE, USEGPU_CPU};
  EXPECT_EQ(createOrtSession(tf, request), OBS_SORRELCUT_SESSION_NO_ADAPTER);
  tf->model = std::make_unique<ModelMediaPipe>();
  log().clear();
  EXPECT_EQ(createOrtSession(tf, request), OBS_SORRELCUT_SESSION_RUNTIME_ERROR);
  EXPECT_EQ(log().pluginLines(),
            std::vector<std::string>{std::string("ONNX Runtime ") + STUB_VERSION +
                                     " does not offer API version 17; cannot create a session"});
  EXPECT_EQ(tf->session, nullptr);
  EXPECT_TRUE(tf->modelFilepath.empty());

  cv::Mat output;
  EXPECT_FALSE(runFilterModelInference(tf, cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(9)), output));
  destroy_filter_record(tf);
  obs_module_set_pointer(nullptr);
}

// The plug-in loads (its units fetch the table when the library opens) and both filters run
// without a session: the enhancement filter shows the picture unchanged, the segmentation filter
// hides it all as background.
TEST(RuntimeWithoutApi, PluginLoadsAndFiltersRunWithoutASession) {
  ASSERT_STREQ(OrtGetApiBase()->GetVersionString(), STUB_VERSION);
  Host host;
  EXPECT_EQ(log().count("Plugin loaded successfully (version " + std::string(PLUGIN_VERSION) + ")"),
            1);

  cv::Mat picture(48, 64, CV_8UC4);
  cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(256));
  picture.reshape(1, 48 * 64).col(3).setTo(255);
  for (const char *id : {"sorrelcut_segmentation_filter", "sorrelcut_enhance_filter"}) {
    SCOPED_TRACE(id);
    obs_source_t *source = host.createPicture(picture, id);
    host.addFilter(source, id);
    host.show(source);
    const cv::Mat shown = host.renderFrames(source, 5);
    ASSERT_EQ(shown.size(), picture.size());
    if (std::string(id) == "sorrelcut_segmentation_filter") {
      cv::Mat alpha;
      cv::extractChannel(shown, alpha, 3);
      EXPECT_EQ(cv::countNonZero(alpha), 0);
    } else {
      EXPECT_EQ(cv::norm(shown, picture, cv::NORM_INF), 0.0);
    }
  }
}
