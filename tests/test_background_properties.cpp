// The segmentation filter's property page, through the host's properties API: rows and their
// order, ranges and list items, the visibility the switches give, the banner, and the line that
// says when the chosen network is not installed.

#include "test_background_fixture.h"

#include <obs-properties.h>

#include <algorithm>
#include <regex>
#include <tuple>

using namespace segtest;

namespace {

// Checks the page libobs builds for the filter by flattening it into plain lists and comparing
// these with expected ones. Each test calls start() first, because the filter type and its locale
// come from the running host, and then asks for a page either by type id or from a filter
// instance. rowsOf reads the page's structure, while visibleRows reads what would be on screen.
// Visibility is driven by a settings object kept beside the page: a test writes a value there and
// runs the row's modified callback, which changes the same page in place. Pages and settings are
// locals, so they are gone before TearDown stops the host.
struct Row {
  std::string name;
  obs_property_type type;
  bool inGroup;
};

// Every row of the page in order, the rows of groups right after their group.
std::vector<Row> rowsOf(obs_properties_t *props, bool inGroup = false) {
  // The walk goes one level at a time. A group is listed as a row of its own, then its content is
  // walked by the same function with inGroup set. So "threshold_group" comes out with inGroup
  // false and "threshold" right after it with inGroup true.
  std::vector<Row> rows;
  // obs_property_next moves p forward in place and leaves it null after the last row, which ends
  // the loop. An empty page or group gives null at once and so an empty list.
  for (obs_property_t *p = obs_properties_first(props); p; obs_property_next(&p)) {
    rows.push_back({obs_property_name(p), obs_property_get_type(p), inGroup});
    if (obs_property_get_type(p) == OBS_PROPERTY_GROUP) {
      const auto inner = rowsOf(obs_property_group_content(p), true);
      rows.insert(rows.end(), inner.begin(), inner.end());
    }
  }
  return rows;
}

// Owns a property page and destroys it at the end of the scope, together with the content of its
// groups. Property pointers taken from the page are borrowed and must not be used after it.
// Copying is disabled because two owners would destroy the same page twice.
struct PropertiesRef {
  obs_properties_t *props;
  explicit PropertiesRef(obs_properties_t *p) : props(p) {}
  ~PropertiesRef() { obs_properties_destroy(props); }
  PropertiesRef(const PropertiesRef &) = delete;
  PropertiesRef &operator=(const PropertiesRef &) = delete;
  // The lookup also descends into groups, so page["threshold"] finds the row inside
  // "threshold_group". An unknown name gives null, which is why the range tests assert the pointer
  // before reading from it.
  obs_property_t *operator[](const char *name) const { return obs_properties_get(props, name); }
};

// Settings holding the filter's defaults and the given values.
struct PageSettings : SettingsRef {
  // Forwards to the vector constructor so that a braced list also gets the defaults merged in.
  PageSettings(std::initializer_list<Setting> values)
      : PageSettings(std::vector<Setting>(values)) {}
  // The base class first creates an object with just the given values. These are then laid over a
  // fresh defaults object, so a given value wins and the remaining keys keep the filter's default.
  explicit PageSettings(const std::vector<Setting> &values) : SettingsRef(values) {
    obs_data_t *defaults = obs_get_source_defaults(FILTER_ID);
    obs_data_apply(defaults, data);
    // The base destructor releases whatever data points to, so the first object has to be released
    // here, after its values were copied, and the merged one put in its place. Without the swap
    // the merged object would leak and callbacks would see no defaults.
    obs_data_release(data);
    data = defaults;
  }
};

// The rows the host would show: visible, and inside a visible group when in one.
std::vector<std::string> visibleRows(const PropertiesRef &page) {
  std::vector<std::string> names;
  for (obs_property_t *p = obs_properties_first(page.props); p; obs_property_next(&p)) {
    // Skipping a hidden group here also skips its rows. Their own visible flags may still be set,
    // since hiding a group does not change them, but the user would not see them.
    if (!obs_property_visible(p))
      continue;
    names.push_back(obs_property_name(p));
    if (obs_property_get_type(p) == OBS_PROPERTY_GROUP)
      for (obs_property_t *q = obs_properties_first(obs_property_group_content(p)); q;
           obs_property_next(&q))
        if (obs_property_visible(q))
          names.push_back(obs_property_name(q));
  }
  return names;
}

// Applies a switch's modified callback as the host does when the user toggles it.
bool toggle(const PropertiesRef &page, PageSettings &settings, const char *name, bool value) {
  // The value is stored before the callback runs because the callback reads the switch from the
  // settings, not from an argument. The result is the callback's own: true asks the host to redraw
  // the page, and a row without a callback gives false.
  obs_data_set_bool(settings.data, name, value);
  return obs_property_modified(page[name], settings.data);
}

} // namespace

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class PropertyPage : public SegmentationTest {};

TEST_F(PropertyPage, ListsEverySettingInOrderWithTheBannerLast) {
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  ASSERT_NE(page.props, nullptr);
  const std::vector<Row> expected = {
      {"advanced", OBS_PROPERTY_BOOL, false},
      {"enable_threshold", OBS_PROPERTY_BOOL, false},
      {"threshold_group", OBS_PROPERTY_GROUP, false},
      {"threshold", OBS_PROPERTY_FLOAT, true},
      {"contour_filter", OBS_PROPERTY_FLOAT, true},
      {"smooth_contour", OBS_PROPERTY_FLOAT, true},
      {"refine_edges", OBS_PROPERTY_BOOL, true},
      {"feather", OBS_PROPERTY_FLOAT, true},
      {"useGPU", OBS_PROPERTY_LIST, false},
      {"mask_every_x_frames", OBS_PROPERTY_INT, false},
      {"numThreads", OBS_PROPERTY_INT, false},
      {"async_inference", OBS_PROPERTY_BOOL, false},
      {"model_select", OBS_PROPERTY_LIST, false},
      {"model_missing", OBS_PROPERTY_TEXT, false},
      // RMBG is not installed: its licence, download button and progress line
      {"download_RMBG_licence", OBS_PROPERTY_TEXT, false},
      {"download_RMBG", OBS_PROPERTY_BUTTON, false},
      {"download_RMBG_progress", OBS_PROPERTY_TEXT, false},
      // What the network that keeps up chose, and why
      {"keep_up_choice", OBS_PROPERTY_TEXT, false},
      {"temporal_smooth_factor", OBS_PROPERTY_FLOAT, false},
      {"enable_image_similarity", OBS_PROPERTY_BOOL, false},
      {"image_similarity_threshold", OBS_PROPERTY_FLOAT, false},
      {"blur_background", OBS_PROPERTY_INT, false},
      {"enable_focal_blur", OBS_PROPERTY_BOOL, false},
      {"focal_blur_group", OBS_PROPERTY_GROUP, false},
      {"blur_focus_point", OBS_PROPERTY_FLOAT, true},
      {"blur_focus_depth", OBS_PROPERTY_FLOAT, true},
      {"info", OBS_PROPERTY_TEXT, false},
  };
  const std::vector<Row> rows = rowsOf(page.props);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].name, expected[i].name) << "row " << i;
    EXPECT_EQ(rows[i].type, expected[i].type) << expected[i].name;
    EXPECT_EQ(rows[i].inGroup, expected[i].inGroup) << expected[i].name;
  }

  // Labels come from the locale.
  EXPECT_STREQ(obs_property_description(page["advanced"]), "Advanced settings");
  EXPECT_STREQ(obs_property_description(page["blur_focus_depth"]),
               "Focus depth (half height of the sharp band)");
  EXPECT_STREQ(obs_property_description(page["refine_edges"]),
               "Refine edges (follow the picture's edges)");
  // The contour filter's value is a share of the picture: the label says so with its unit (OBS
  // 29 shows no long description of a number), the tooltip too where a host shows one.
  EXPECT_STREQ(obs_property_description(page["contour_filter"]),
               "Contour filter (share of the picture: 0.05 = 5 %)");
  EXPECT_STREQ(obs_property_long_description(page["contour_filter"]),
               "Regions of the mask smaller than this share of the picture are removed: 0.05 is "
               "5 %.");
  EXPECT_EQ(obs_property_group_type(page["threshold_group"]), OBS_GROUP_NORMAL);
  EXPECT_EQ(obs_property_group_type(page["focal_blur_group"]), OBS_GROUP_NORMAL);

  // The banner: the plug-in's version, read-only, no update line without a known release.
  obs_property_t *info = page["info"];
  EXPECT_EQ(obs_property_text_type(info), OBS_TEXT_INFO);
  const std::string banner = obs_property_description(info);
  EXPECT_NE(banner.find("Sorrelcut</a> (0.1.0) by "), std::string::npos) << banner;
  EXPECT_EQ(banner.find("Update available!"), std::string::npos);
  EXPECT_EQ(obs_property_text_type(page["model_missing"]), OBS_TEXT_INFO);
}

TEST_F(PropertyPage, RangesAndSteps) {
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  struct FloatRange {
    const char *name;
    double min, max, step;
  };
  // One table for all the sliders with fractional values. The name is streamed into each check
  // because a failure in a loop would otherwise not tell which row it was.
  for (const FloatRange &r : std::vector<FloatRange>{
           {"threshold", 0.0, 1.0, 0.025},
           {"contour_filter", 0.0, 1.0, 0.025},
           {"smooth_contour", 0.0, 1.0, 0.05},
           {"feather", 0.0, 1.0, 0.05},
           {"temporal_smooth_factor", 0.0, 1.0, 0.01},
           {"image_similarity_threshold", 0.0, 100.0, 1.0},
           {"blur_focus_point", 0.0, 1.0, 0.05},
           {"blur_focus_depth", 0.0, 0.3, 0.02},
       }) {
    obs_property_t *p = page[r.name];
    // Ends the test on a missing row, so that the getters below are not called with null.
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_DOUBLE_EQ(obs_property_float_min(p), r.min) << r.name;
    EXPECT_DOUBLE_EQ(obs_property_float_max(p), r.max) << r.name;
    EXPECT_DOUBLE_EQ(obs_property_float_step(p), r.step) << r.name;
    EXPECT_EQ(obs_property_float_type(p), OBS_NUMBER_SLIDER) << r.name;
  }
  struct IntRange {
    const char *name;
    int min, max, step;
    obs_number_type type;
  };
  // The number type is part of this table because it differs: the frame interval is a scroller and
  // the other two are sliders.
  for (const IntRange &r : std::vector<IntRange>{
           {"mask_every_x_frames", 1, 300, 1, OBS_NUMBER_SCROLLER},
           {"numThreads", 0, 8, 1, OBS_NUMBER_SLIDER},
           {"blur_background", 0, 20, 1, OBS_NUMBER_SLIDER},
       }) {
    obs_property_t *p = page[r.name];
    ASSERT_NE(p, nullptr) << r.name;
    EXPECT_EQ(obs_property_int_min(p), r.min) << r.name;
    EXPECT_EQ(obs_property_int_max(p), r.max) << r.name;
    EXPECT_EQ(obs_property_int_step(p), r.step) << r.name;
    EXPECT_EQ(obs_property_int_type(p), r.type) << r.name;
  }
}

TEST_F(PropertyPage, ListItemsInOrder) {
  start(MEDIAPIPE_ONLY);
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  struct Item {
    std::string label, value;
  };
  auto items = [](obs_property_t *list) {
    std::vector<Item> result;
    EXPECT_EQ(obs_property_list_type(list), OBS_COMBO_TYPE_LIST);
    EXPECT_EQ(obs_property_list_format(list), OBS_COMBO_FORMAT_STRING);
    for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
      result.push_back(
          {obs_property_list_item_name(list, i), obs_property_list_item_string(list, i)});
    return result;
  };
  // Only the devices the runtime can use: this one is CPU-only, so TensorRT is not offered.
  const std::vector<Item> devices = items(page["useGPU"]);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].value, "cpu");
  EXPECT_EQ(devices[0].label, "CPU");

  // Labels are locale keys; the two keys with spaces cannot be locale keys and show as such.
  // The network that keeps up comes first: it chooses among the installed ones. This folder
  // holds only MediaPipe: it comes next, the others after it, marked (NetworkListOrder below
  // checks other folders).
  const std::vector<Item> expected = {
      {"The best that keeps up (measured on this computer)", "keeps-up"},
      {"MediaPipe", "models/mediapipe.onnx"},
      {"SINet (not installed)", "models/SINet_Softmax_simple.onnx"},
      {"Selfie Segmentation (not installed)", "models/selfie_segmentation.onnx"},
      {"PPHumanSeg (not installed)", "models/pphumanseg_fp32.onnx"},
      {"Robust Video Matting (not installed)", "models/rvm_mobilenetv3_fp32.onnx"},
      {"TCMonoDepth (depth) (not installed)", "models/tcmonodepth_tcsmallnet_192x320.onnx"},
      {"RMBG (not installed)", "models/bria_rmbg_1_4_qint8.onnx"},
  };
  const std::vector<Item> models = items(page["model_select"]);
  ASSERT_EQ(models.size(), expected.size());
  for (size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(models[i].label, expected[i].label) << i;
    EXPECT_EQ(models[i].value, expected[i].value) << i;
  }
}

// The network list for a data folder with the given files: installed networks first in the
// table's order, then the missing ones, marked, in the same order.
struct NetworkListCase {
  const char *name;
  Networks installed;
  std::vector<std::string> labels; // in the list's order
  std::vector<std::string> values;
};

void PrintTo(const NetworkListCase &c, std::ostream *out) {
  *out << c.name;
}

class NetworkListOrder : public SegmentationTest,
                         public ::testing::WithParamInterface<NetworkListCase> {};

TEST_P(NetworkListOrder, InstalledFirstThenTheMissingOnesMarked) {
  const NetworkListCase &c = GetParam();
  start(c.installed);
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  obs_property_t *list = page["model_select"];
  std::vector<std::string> labels, values;
  for (size_t i = 0; i < obs_property_list_item_count(list); ++i) {
    labels.push_back(obs_property_list_item_name(list, i));
    values.push_back(obs_property_list_item_string(list, i));
    // Missing networks stay choosable: the page then says what is missing.
    EXPECT_FALSE(obs_property_list_item_disabled(list, i)) << labels.back();
  }
  // The network that keeps up first, whatever is installed: it chooses among what is.
  std::vector<std::string> expectedLabels = {"The best that keeps up (measured on this computer)"};
  std::vector<std::string> expectedValues = {"keeps-up"};
  expectedLabels.insert(expectedLabels.end(), c.labels.begin(), c.labels.end());
  expectedValues.insert(expectedValues.end(), c.values.begin(), c.values.end());
  EXPECT_EQ(labels, expectedLabels);
  EXPECT_EQ(values, expectedValues);
}

const std::string SINET_FILE = "models/SINet_Softmax_simple.onnx";
const std::string MEDIAPIPE_FILE = "models/mediapipe.onnx";
const std::string SELFIE_FILE = "models/selfie_segmentation.onnx";
const std::string PPHUMANSEG_FILE = "models/pphumanseg_fp32.onnx";
const std::string RVM_FILE = "models/rvm_mobilenetv3_fp32.onnx";
const std::string DEPTH_FILE = "models/tcmonodepth_tcsmallnet_192x320.onnx";
const std::string RMBG_FILE = "models/bria_rmbg_1_4_qint8.onnx";

INSTANTIATE_TEST_SUITE_P(
    Folders, NetworkListOrder,
    ::testing::Values(
        NetworkListCase{"AllInstalled",
                        ALL_SEGMENTATION_NETWORKS,
                        {"SINet", "MediaPipe", "Selfie Segmentation", "PPHumanSeg",
                         "Robust Video Matting", "TCMonoDepth (depth)", "RMBG"},
                        {SINET_FILE, MEDIAPIPE_FILE, SELFIE_FILE, PPHUMANSEG_FILE, RVM_FILE,
                         DEPTH_FILE, RMBG_FILE}},
        // The shipped three, as the package installs them.
        NetworkListCase{"Shipped",
                        {{MEDIAPIPE_FILE, "mediapipe.onnx"},
                         {SELFIE_FILE, "selfie_segmentation.onnx"},
                         {RVM_FILE, "rvm_mobilenetv3_fp32.onnx"}},
                        {"MediaPipe", "Selfie Segmentation", "Robust Video Matting",
                         "SINet (not installed)", "PPHumanSeg (not installed)",
                         "TCMonoDepth (depth) (not installed)", "RMBG (not installed)"},
                        {MEDIAPIPE_FILE, SELFIE_FILE, RVM_FILE, SINET_FILE, PPHUMANSEG_FILE,
                         DEPTH_FILE, RMBG_FILE}},
        // The last of the table installed alone moves to the top.
        NetworkListCase{"OnlyTheLast",
                        {{RMBG_FILE, "bria_rmbg_1_4_qint8.onnx"}},
                        {"RMBG", "SINet (not installed)", "MediaPipe (not installed)",
                         "Selfie Segmentation (not installed)", "PPHumanSeg (not installed)",
                         "Robust Video Matting (not installed)",
                         "TCMonoDepth (depth) (not installed)"},
                        {RMBG_FILE, SINET_FILE, MEDIAPIPE_FILE, SELFIE_FILE, PPHUMANSEG_FILE,
                         RVM_FILE, DEPTH_FILE}}),
    [](const auto &info) { return std::string(info.param.name); });

// An instance whose stored network is not installed keeps it: the page the host builds for it
// (obs_source_properties applies the instance's settings) shows that network as the choice,
// marked, with the line that says what is missing, and the stored value stays as it was.
TEST_F(PropertyPage, StoredChoiceOfAMissingNetworkStaysTheChoice) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture, {{"model_select", SINET_FILE.c_str()}});
  PropertiesRef page(obs_source_properties(filter));
  obs_property_t *list = page["model_select"];
  std::string label;
  for (size_t i = 0; i < obs_property_list_item_count(list); ++i)
    if (obs_property_list_item_string(list, i) == SINET_FILE)
      label = obs_property_list_item_name(list, i);
  EXPECT_EQ(label, "SINet (not installed)");
  EXPECT_TRUE(obs_property_visible(page["model_missing"]));

  obs_data_t *settings = obs_source_get_settings(filter);
  obs_properties_apply_settings(page.props, settings);
  EXPECT_EQ(obs_data_get_string(settings, "model_select"), SINET_FILE);
  obs_data_release(settings);
}

TEST_F(PropertyPage, AdvancedShowsTheExpertRowsAndHidesThemAgain) {
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  // threshold on, focal blur off, image similarity on, no blur (so no focal blur switch)
  PageSettings settings(std::vector<Setting>{});

  EXPECT_TRUE(toggle(page, settings, "advanced", true));
  EXPECT_EQ(visibleRows(page),
            (std::vector<std::string>{
                "advanced", "enable_threshold", "threshold_group", "threshold", "contour_filter",
                "smooth_contour", "refine_edges", "feather", "useGPU", "mask_every_x_frames",
                "numThreads", "async_inference", "model_select", "keep_up_choice",
                "temporal_smooth_factor", "enable_image_similarity", "image_similarity_threshold",
                "blur_background", "info"}));

  EXPECT_TRUE(toggle(page, settings, "advanced", false));
  EXPECT_EQ(visibleRows(page), (std::vector<std::string>{"advanced", "blur_background", "info"}));
}

// A switch and the row it governs. Where that row is a group, its visibility stands for the rows
// inside.
struct SwitchCase {
  const char *switchName;
  const char *dependent;
};

// googletest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of SwitchCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const SwitchCase &c, std::ostream *out) {
  *out << c.switchName;
}

class DependentRows : public SegmentationTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(DependentRows, FollowTheirSwitch) {
  const SwitchCase &c = GetParam();
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  PageSettings settings({{"blur_background", 6}}); // the focal blur's switch shows only then
  toggle(page, settings, "advanced", true);

  for (bool on : {true, false, true}) {
    EXPECT_TRUE(toggle(page, settings, c.switchName, on));
    EXPECT_EQ(obs_property_visible(page[c.dependent]), on) << c.switchName << " " << on;
  }
  // Turning "advanced" on again applies the switch's rule too.
  toggle(page, settings, c.switchName, false);
  toggle(page, settings, "advanced", false);
  toggle(page, settings, "advanced", true);
  EXPECT_FALSE(obs_property_visible(page[c.dependent]));
}

// The third argument names the cases after the switch. Such names have to be unique and made of
// letters, digits and underscores, which the setting keys are.
INSTANTIATE_TEST_SUITE_P(Switches, DependentRows,
                         ::testing::Values(SwitchCase{"enable_threshold", "threshold_group"},
                                           SwitchCase{"enable_focal_blur", "focal_blur_group"},
                                           SwitchCase{"enable_image_similarity",
                                                      "image_similarity_threshold"}),
                         [](const auto &info) { return std::string(info.param.switchName); });

using PageSwitches = std::tuple<bool, bool, bool, bool, bool>;

// "AdvancedOnThresholdOffSimilarityOnFocalOffBlurOn" and so on.
std::string switchesName(const testing::TestParamInfo<PageSwitches> &info) {
  const auto [advanced, threshold, similarity, focal, blurred] = info.param;
  auto onOff = [](bool on) { return on ? "On" : "Off"; };
  return std::string("Advanced") + onOff(advanced) + "Threshold" + onOff(threshold) + "Similarity" +
         onOff(similarity) + "Focal" + onOff(focal) + "Blur" + onOff(blurred);
}

class PageVisibility : public SegmentationTest,
                       public ::testing::WithParamInterface<PageSwitches> {};

// The host runs every switch's modified callback when it builds a page
// (obs_properties_apply_settings), and one of them whenever the user toggles a switch: the page
// must come out the same whichever callbacks ran last. A row with a switch of its own shows only
// when "advanced" and that switch are both on; the focal blur's switch and rows only while the
// background is blurred (strength above 0), since they reshape the blur.
TEST_P(PageVisibility, RowsShowOnlyWithAdvancedAndTheirOwnSwitchInEveryCallbackOrder) {
  const auto [advanced, threshold, similarity, focal, blurred] = GetParam();
  const int blur = blurred ? 6 : 0;
  start();
  std::vector<std::string> expected;
  const std::vector<std::pair<const char *, bool>> rows = {
      {"advanced", true},
      {"enable_threshold", advanced},
      {"threshold_group", advanced && threshold},
      {"threshold", advanced && threshold},
      {"contour_filter", advanced && threshold},
      {"smooth_contour", advanced && threshold},
      {"refine_edges", advanced && threshold},
      {"feather", advanced && threshold},
      {"useGPU", advanced},
      {"mask_every_x_frames", advanced},
      {"numThreads", advanced},
      {"async_inference", advanced},
      {"model_select", advanced},
      // The default network is the one that keeps up: the line that says what it chose.
      {"keep_up_choice", advanced},
      // RMBG is not installed and not chosen: its licence and button are not shown.
      {"download_RMBG_licence", false},
      {"download_RMBG", false},
      {"temporal_smooth_factor", advanced},
      {"enable_image_similarity", advanced},
      {"image_similarity_threshold", advanced && similarity},
      {"blur_background", true},
      {"enable_focal_blur", advanced && blurred},
      {"focal_blur_group", advanced && focal && blurred},
      {"blur_focus_point", advanced && focal && blurred},
      {"blur_focus_depth", advanced && focal && blurred},
      {"info", true},
  };
  for (const auto &[name, shown] : rows)
    if (shown)
      expected.push_back(name);

  PageSettings settings({{"advanced", advanced},
                         {"enable_threshold", threshold},
                         {"enable_image_similarity", similarity},
                         {"enable_focal_blur", focal},
                         {"blur_background", blur}});
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  obs_properties_apply_settings(page.props, settings.data);
  EXPECT_EQ(visibleRows(page), expected) << "page as the host builds it";

  // Then the switches' callbacks once each, in every order.
  std::vector<std::string> order = {"advanced", "enable_threshold", "enable_image_similarity",
                                    "enable_focal_blur", "blur_background"};
  std::sort(order.begin(), order.end());
  do {
    // The switches ask for a refresh; the blur strength only when it changed what is shown.
    for (const std::string &name : order) {
      const bool refresh = obs_property_modified(page[name.c_str()], settings.data);
      if (name != "blur_background") {
        EXPECT_TRUE(refresh) << name;
      }
    }
    std::string trace;
    for (const std::string &name : order)
      trace += name + " ";
    EXPECT_EQ(visibleRows(page), expected) << "callbacks in the order " << trace;
  } while (std::next_permutation(order.begin(), order.end()));

  // The page of an instance with these settings, as the host opens it (with the default network
  // named: a filter made with settings but no network gets the earlier releases' default).
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter = addFilter(picture, {{"model_select", "keeps-up"},
                                             {"advanced", advanced},
                                             {"enable_threshold", threshold},
                                             {"enable_image_similarity", similarity},
                                             {"enable_focal_blur", focal},
                                             {"blur_background", blur}});
  PropertiesRef instancePage(obs_source_properties(filter));
  EXPECT_EQ(visibleRows(instancePage), expected) << "page of an instance";
}

INSTANTIATE_TEST_SUITE_P(Switches, PageVisibility,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Bool(), ::testing::Bool()),
                         switchesName);

// Moving the blur strength shows and hides the focal blur's rows at once, as the user drags it;
// the page is refreshed only when that happens, not on every step of the drag.
TEST_F(PropertyPage, FocalBlurRowsFollowTheBlurStrength) {
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  PageSettings settings({{"advanced", true}, {"enable_focal_blur", true}});
  obs_properties_apply_settings(page.props, settings.data);
  struct Step {
    int blur;
    bool refresh;
  };
  for (const Step &step : {Step{0, false}, Step{1, true}, Step{20, false}, Step{0, true}}) {
    obs_data_set_int(settings.data, "blur_background", step.blur);
    EXPECT_EQ(obs_property_modified(page["blur_background"], settings.data), step.refresh)
        << step.blur;
    EXPECT_EQ(obs_property_visible(page["enable_focal_blur"]), step.blur > 0) << step.blur;
    EXPECT_EQ(obs_property_visible(page["focal_blur_group"]), step.blur > 0) << step.blur;
  }
}

TEST_F(PropertyPage, SaysWhenTheChosenNetworkIsNotInstalled) {
  start();
  PropertiesRef page(obs_get_source_properties(FILTER_ID));
  obs_property_t *missing = page["model_missing"];
  // The page of the type is built with the defaults, whose network is installed.
  EXPECT_FALSE(obs_property_visible(missing));

  PageSettings settings({{"model_select", "models/SINet_Softmax_simple.onnx"}});
  EXPECT_TRUE(obs_property_modified(page["model_select"], settings.data));
  EXPECT_TRUE(obs_property_visible(missing));
  const std::string text = obs_property_description(missing);
  // The user's own folder, where the filter opens the file from (the data folder may be the
  // system's), and where a download would put it.
  const std::string folder = (host().moduleConfigDir() / "models").string();
  EXPECT_EQ(text, "The network file SINet_Softmax_simple.onnx is not installed. Put it into your "
                  "folder " +
                      folder + " and open these settings again.");

  obs_data_set_string(settings.data, "model_select", "models/mediapipe.onnx");
  obs_property_modified(page["model_select"], settings.data);
  EXPECT_FALSE(obs_property_visible(missing));
}

TEST_F(PropertyPage, InstanceWithAMissingNetworkShowsTheLineAtOnce) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  // A missing network does not prevent the filter from being created, so its page can still be
  // opened to choose another one.
  obs_source_t *filter = addFilter(picture, {{"model_select", "models/rvm_mobilenetv3_fp32.onnx"}});
  PropertiesRef page(obs_source_properties(filter));
  obs_property_t *missing = page["model_missing"];
  // No modified callback is run by the test here; the line has to be in place when the page is
  // handed out.
  EXPECT_TRUE(obs_property_visible(missing));
  EXPECT_NE(std::string(obs_property_description(missing)).find("rvm_mobilenetv3_fp32.onnx"),
            std::string::npos);

  // Returns once the log shows that the filter's update has ended, so the next page is requested
  // with the new choice already applied.
  update(filter, {{"model_select", "models/mediapipe.onnx"}});
  // A second page is requested because this case is about how a page is built from the current
  // settings, not about changing one that is open.
  PropertiesRef again(obs_source_properties(filter));
  EXPECT_FALSE(obs_property_visible(again["model_missing"]));
}

// What the missing-file row says is true: a file put into the folder it names is opened by the
// filter when its page is opened again, with no other change of the settings.
TEST_F(PropertyPage, AFilePutIntoTheNamedFolderIsOpenedWhenThePageOpensAgain) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  host().show(picture);
  obs_source_t *filter = addFilter(picture, rawMask({{"model_select", SINET_FILE.c_str()}}));
  const fs::path folder = host().moduleConfigDir() / "models";
  {
    PropertiesRef page(obs_source_properties(filter));
    ASSERT_TRUE(obs_property_visible(page["model_missing"]));
    EXPECT_NE(std::string(obs_property_description(page["model_missing"]))
                  .find("your folder " + folder.string() + " and open these settings again."),
              std::string::npos)
        << obs_property_description(page["model_missing"]);
  }
  ASSERT_TRUE(log().waitFor("Unable to get model filename " + SINET_FILE + " from plugin.",
                            std::chrono::seconds(60)));
  fs::create_directories(folder);
  fs::copy_file(TEST_NETWORKS / "SINet_Softmax_simple.onnx", folder / "SINet_Softmax_simple.onnx");

  PropertiesRef page(obs_source_properties(filter));
  EXPECT_FALSE(obs_property_visible(page["model_missing"]));
  // The options are logged once the network is in place, with the file it came from.
  const std::string opened =
      "  Model file path: " + (folder / "SINet_Softmax_simple.onnx").string();
  EXPECT_TRUE(log().waitFor(opened, std::chrono::seconds(60)));
}

// RMBG's licence, button and progress line show only while RMBG is the chosen network, and
// follow the list as the user changes it, as the missing-file row does.
TEST_F(PropertyPage, TheDownloadRowsFollowTheChosenNetwork) {
  start(MEDIAPIPE_ONLY);
  obs_source_t *picture = host().createPicture(solid(40, 24, 200));
  obs_source_t *filter =
      addFilter(picture, {{"advanced", true}, {"model_select", MEDIAPIPE_FILE.c_str()}});
  PropertiesRef page(obs_source_properties(filter));
  obs_data_t *settings = obs_source_get_settings(filter);
  const auto shown = [&](const char *name) { return obs_property_visible(page[name]); };
  EXPECT_FALSE(shown("download_RMBG_licence"));
  EXPECT_FALSE(shown("download_RMBG"));
  EXPECT_FALSE(shown("model_missing"));

  for (const std::string &chosen : {RMBG_FILE, MEDIAPIPE_FILE, RMBG_FILE, SINET_FILE}) {
    SCOPED_TRACE(chosen);
    obs_data_set_string(settings, "model_select", chosen.c_str());
    EXPECT_TRUE(obs_property_modified(page["model_select"], settings));
    const bool rmbg = chosen == RMBG_FILE;
    EXPECT_EQ(shown("download_RMBG_licence"), rmbg);
    EXPECT_EQ(shown("download_RMBG"), rmbg);
    EXPECT_FALSE(shown("download_RMBG_progress")); // nothing to say yet
    EXPECT_EQ(shown("model_missing"), chosen != MEDIAPIPE_FILE);
    if (rmbg) {
      EXPECT_EQ(std::string(obs_property_description(page["model_missing"])),
                "The network file bria_rmbg_1_4_qint8.onnx is not installed. Press Download RMBG "
                "below to fetch it into your folder " +
                    (host().moduleConfigDir() / "models").string() +
                    ", where you can also put it yourself.");
    }
  }
  // With the advanced rows hidden, the chosen RMBG still shows its rows.
  obs_data_set_string(settings, "model_select", RMBG_FILE.c_str());
  obs_data_set_bool(settings, "advanced", false);
  obs_properties_apply_settings(page.props, settings);
  EXPECT_TRUE(shown("download_RMBG_licence"));
  EXPECT_TRUE(shown("download_RMBG"));
  obs_data_release(settings);
}
