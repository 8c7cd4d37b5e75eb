#pragma once

// Constant texts shared by the plug-in's units: network files, devices, effect files and the
// version banner of the property pages. Paths are relative to the plug-in's data folder.

// Segmentation networks
inline constexpr const char *MODEL_SINET = "models/SINet_Softmax_simple.onnx";
inline constexpr const char *MODEL_MEDIAPIPE = "models/mediapipe.onnx";
inline constexpr const char *MODEL_SELFIE = "models/selfie_segmentation.onnx";
inline constexpr const char *MODEL_PPHUMANSEG = "models/pphumanseg_fp32.onnx";
inline constexpr const char *MODEL_RVM = "models/rvm_mobilenetv3_fp32.onnx";
inline constexpr const char *MODEL_DEPTH_TCMONODEPTH = "models/tcmonodepth_tcsmallnet_192x320.onnx";
inline constexpr const char *MODEL_RMBG = "models/bria_rmbg_1_4_qint8.onnx";
// Not a file: the choice of the best network whose runs keep up, measured where the filter runs
// (segmentation/keep-up.h).
inline constexpr const char *MODEL_KEEPS_UP = "keeps-up";

// Low-light enhancement networks
inline constexpr const char *MODEL_ENHANCE_TBEFN = "models/tbefn_fp32.onnx";
inline constexpr const char *MODEL_ENHANCE_URETINEX = "models/uretinex_net_180x320.onnx";
inline constexpr const char *MODEL_ENHANCE_SGLLIE = "models/semantic_guided_llie_180x324.onnx";
inline constexpr const char *MODEL_ENHANCE_ZERODCE = "models/zero_dce_180x320.onnx";

// The settings key of the chosen network, the same in both filters (and read by the pages'
// network rows and the network download)
inline constexpr const char *SETTING_MODEL = "model_select";

// Inference devices
inline constexpr const char *USEGPU_CPU = "cpu";
inline constexpr const char *USEGPU_TENSORRT = "tensorrt";

// Version banner at the end of both property pages (rich text). "%1" is replaced by the
// plug-in's version, and in the update line by the latest release's version.
inline constexpr const char *PLUGIN_INFO_TEMPLATE =
    "<a href=\"https://github.com/sorrelcut/obs-sorrelcut/\">Sorrelcut</a> (%1) by "
    "<a href=\"https://github.com/sorrelcut\">the Sorrelcut contributors</a> "
    "\u2764\ufe0f "
    "<a href=\"https://github.com/sorrelcut/obs-sorrelcut/discussions\">Support & Follow</a>";
inline constexpr const char *PLUGIN_INFO_TEMPLATE_UPDATE_AVAILABLE =
    "<center><a href=\"https://github.com/sorrelcut/obs-sorrelcut/releases\">"
    "\U0001F680 Update available! (%1)</a></center>";
