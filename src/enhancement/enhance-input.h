#pragma once

// The frame as an enhancement network sees it.
//
// A frame may be partly transparent: after the segmentation filter, for one, only the person is
// visible. The host's read-back gives transparent pixels as black, and a network that saw them
// so would judge the frame dark and lift what is visible far too much. The network is shown
// instead the visible pixels over a fill of their own mean colour (weighted by alpha): the
// frame's brightness and overall colour are then those of what the viewer sees, and the
// transparent part adds nothing to either. The filter's output keeps the source's alpha, so the
// network's picture of the fill is never shown.

#include <opencv2/core.hpp>

// `frameBGRA` (8-bit BGRA, colours not multiplied by alpha, any size) squeezed to `size` with the
// inference run's bilinear resize, every pixel made opaque over the alpha-weighted mean colour of
// the squeezed frame: colour = a * own + (1 - a) * mean, with the colours multiplied by alpha
// before the resize so that a half-transparent pixel counts half. 8-bit BGRA, alpha 255. An opaque
// frame gives exactly the resize; a fully transparent one gives mid grey.
cv::Mat enhanceNetworkView(const cv::Mat &frameBGRA, cv::Size size);
