#pragma once

// The plug-in's effect files, each with the handles of the parameters its draws set. A filter
// loads the ones it draws with once, in create, and the renders set parameters through the
// handles only: no parameter is looked up by name while a frame is drawn.
//
// libobs keeps an effect loaded from a file for the life of the graphics subsystem, by path
// (gs_effect_create_from_file gives every filter the same effect, and gs_effect_destroy leaves
// it), so the filters share one copy of each effect and the handles of one filter are those of
// every other. A filter whose effect did not load (the file is missing, does not compile or
// lacks a parameter) holds a null effect and draws its source unchanged.

#include <obs-module.h>

// "effects/mask_alpha_filter.effect": the segmentation filter's compositing, and the steps that
// draw its refined (and feathered) mask at the frame's size first.
struct CompositingEffect {
  gs_effect_t *effect = nullptr;
  gs_eparam_t *image = nullptr;
  gs_eparam_t *alphaMask = nullptr;
  gs_eparam_t *blurredBackground = nullptr;
  // The focal blur's share of each pixel (focal_blur_share.effect).
  gs_eparam_t *blurTotal = nullptr;
  gs_eparam_t *blurFocusPoint = nullptr;
  gs_eparam_t *blurFocusDepth = nullptr;
  // The edge refinement (mask-refinement.h).
  gs_eparam_t *refineMode = nullptr;
  gs_eparam_t *coefficients = nullptr;
  gs_eparam_t *frameSize = nullptr;
  gs_eparam_t *maskSize = nullptr;
  // The feathering of the refined mask.
  gs_eparam_t *featherSource = nullptr;
  gs_eparam_t *featherReach = nullptr;
  gs_eparam_t *featherHalf = nullptr;
};

// "effects/kawase_blur.effect": the background blur's passes, reductions and blends
// (background-blur.h).
struct KawaseBlurEffect {
  gs_effect_t *effect = nullptr;
  gs_eparam_t *image = nullptr;
  gs_eparam_t *finer = nullptr;
  gs_eparam_t *focalMask = nullptr;
  gs_eparam_t *xOffset = nullptr;
  gs_eparam_t *yOffset = nullptr;
  gs_eparam_t *blurIter = nullptr;
  gs_eparam_t *blurFirstIter = nullptr;
  gs_eparam_t *blurIterCount = nullptr;
  gs_eparam_t *blendFrom = nullptr;
  // The focal blur's share of each pixel (focal_blur_share.effect).
  gs_eparam_t *blurTotal = nullptr;
  gs_eparam_t *blurFocusPoint = nullptr;
  gs_eparam_t *blurFocusDepth = nullptr;
};

// "effects/blend_images.effect": the enhancement filter's blend of the source with the enhanced
// picture, or with its gain (full-resolution detail).
struct BlendEffect {
  gs_effect_t *effect = nullptr;
  gs_eparam_t *enhanced = nullptr;
  gs_eparam_t *blendFactor = nullptr;
  // The detail technique's: null for a blend effect that has none (it still blends).
  gs_eparam_t *gainOffset = nullptr;
  gs_eparam_t *visibility = nullptr;
};

// Load the effect file of the plug-in's data folder with every handle, or leave the effect null
// with an error line that names the file (and the parameter it lacks). With the graphics context
// entered.
void loadEffect(CompositingEffect &effect);
void loadEffect(KawaseBlurEffect &effect);
void loadEffect(BlendEffect &effect);

// Gives the effect back (with the graphics context entered) and forgets the handles.
template <typename Effect>
void releaseEffect(Effect &effect) {
  if (effect.effect)
    gs_effect_destroy(effect.effect);
  effect = {};
}
