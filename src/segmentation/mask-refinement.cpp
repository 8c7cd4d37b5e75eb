#include "segmentation/mask-refinement.h"

#include <graphics/graphics.h>
#include <graphics/vec2.h>
#include <graphics/vec4.h>

namespace {

// Draws one pass of `technique` over a sprite of width x height into `target` (made on first
// use with `format`), replacing its pixels, with the parameters `setParams` sets (the end of a
// technique clears every parameter of its effect). Returns the target's texture, or null.
template <typename SetParams>
gs_texture_t *drawPass(gs_texrender_t *&target, gs_color_format format, gs_effect_t *effect,
                       const char *technique, gs_texture_t *source, uint32_t width, uint32_t height,
                       SetParams &&setParams) {
  if (!target)
    target = gs_texrender_create(format, GS_ZS_NONE);
  if (!target)
    return nullptr;
  gs_texrender_reset(target);
  if (!gs_texrender_begin(target, width, height))
    return nullptr;
  vec4 clear;
  vec4_zero(&clear);
  gs_clear(GS_CLEAR_COLOR, &clear, 0.0f, 0);
  gs_ortho(0.0f, static_cast<float>(width), 0.0f, static_cast<float>(height), -100.0f, 100.0f);
  gs_blend_state_push();
  gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
  setParams();
  while (gs_effect_loop(effect, technique))
    gs_draw_sprite(source, 0, width, height);
  gs_blend_state_pop();
  gs_texrender_end(target);
  return gs_texrender_get_texture(target);
}

} // namespace

void setRefinementParams(const CompositingEffect &effect, gs_texture_t *coefficients, bool binary,
                         uint32_t width, uint32_t height) {
  // Every parameter the techniques' shaders read is set, also those the mode leaves unused:
  // the host reports a parameter that a drawn shader reads and nobody set.
  const int mode = !coefficients ? 0 : binary ? 2 : 1;
  vec2 frameSize;
  vec2_set(&frameSize, static_cast<float>(width), static_cast<float>(height));
  vec2 maskSize;
  vec2_set(&maskSize, coefficients ? static_cast<float>(gs_texture_get_width(coefficients)) : 1.0f,
           coefficients ? static_cast<float>(gs_texture_get_height(coefficients)) : 1.0f);
  gs_effect_set_int(effect.refineMode, mode);
  gs_effect_set_texture(effect.coefficients, coefficients);
  gs_effect_set_vec2(effect.frameSize, &frameSize);
  gs_effect_set_vec2(effect.maskSize, &maskSize);
}

gs_texture_t *MaskRefinement::draw(const CompositingEffect &effect, gs_texture_t *frame,
                                   gs_texture_t *coefficients, bool binary, uint32_t width,
                                   uint32_t height, int featherKernel) {
  if (!effect.effect || !frame || !coefficients || width == 0 || height == 0)
    return nullptr;
  gs_texture_t *refined =
      drawPass(levels_[0], GS_R8, effect.effect, "RefineMask", frame, width, height, [&] {
        setRefinementParams(effect, coefficients, binary, width, height);
        gs_effect_set_texture(effect.image, frame);
      });
  if (!refined || featherKernel <= 0)
    return refined;

  // The feathering of the processor's mask pipeline (featherMask): a dilation by
  // featherKernel / 3 iterations of the 3 x 3 element, then the box filter of featherKernel.
  struct Step {
    const char *technique;
    gs_texrender_t **target;
    gs_color_format format;
  };
  const Step steps[] = {{"DilateRows", &levels_[1], GS_R8},
                        {"DilateColumns", &levels_[0], GS_R8},
                        {"BoxRows", &sums_, GS_R32F},
                        {"BoxColumns", &levels_[1], GS_R8}};
  gs_texture_t *texture = refined;
  for (const Step &step : steps) {
    texture = drawPass(*step.target, step.format, effect.effect, step.technique, texture, width,
                       height, [&] {
                         setRefinementParams(effect, coefficients, binary, width, height);
                         gs_effect_set_texture(effect.featherSource, texture);
                         gs_effect_set_int(effect.featherReach, featherKernel / 3);
                         gs_effect_set_int(effect.featherHalf, featherKernel / 2);
                       });
    if (!texture)
      return nullptr;
  }
  return texture;
}

void MaskRefinement::release() {
  for (gs_texrender_t *&target : levels_) {
    gs_texrender_destroy(target);
    target = nullptr;
  }
  gs_texrender_destroy(sums_);
  sums_ = nullptr;
}
