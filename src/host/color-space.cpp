#include "host/color-space.h"

#include <graphics/vec2.h>

#include "base/plugin-support.h"

namespace {

// The spaces the host's own filters offer a target to choose from. A target of a high dynamic
// range chooses the extended one; one of a standard range keeps its 8-bit or high-precision
// sRGB.
constexpr gs_color_space TARGET_SPACES[] = {GS_CS_SRGB, GS_CS_SRGB_16F, GS_CS_709_EXTENDED};

// The space of the filter's target, or GS_CS_SRGB without one (the filter is being removed).
gs_color_space targetSpace(obs_source_t *filter) {
  obs_source_t *target = filter ? obs_filter_get_target(filter) : nullptr;
  if (!target)
    return GS_CS_SRGB;
  return obs_source_get_color_space(target, sizeof(TARGET_SPACES) / sizeof(TARGET_SPACES[0]),
                                    TARGET_SPACES);
}

bool highDynamicRange(gs_color_space space) {
  return space == GS_CS_709_EXTENDED || space == GS_CS_709_SCRGB;
}

// The copy of the frame for an sRGB-aware filter. The host binds its filter texture as "image"
// with the colours decoded to linear values and encodes what the shader returns as it is
// written: the shader reads the four texels around each sample, encodes them again, mixes them
// bilinearly, divides by alpha and returns the result decoded, so that the copy holds what a
// bilinear sample of the stored values gives.
constexpr const char *FRAME_COPY_EFFECT = R"(
uniform float4x4 ViewProj;
uniform texture2d image;
uniform float2 imageSize;

struct VertData {
	float4 pos : POSITION;
	float2 uv  : TEXCOORD0;
};

VertData VSDefault(VertData v_in)
{
	VertData vert_out;
	vert_out.pos = mul(float4(v_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv  = v_in.uv;
	return vert_out;
}

// The sRGB curve both ways as polynomials (of the fourth root of a linear value, of an encoded
// value), within 0.02 of an 8-bit level of the exact curve at a fraction of the cost of pow on a
// software rasteriser. The filter texture stores 8-bit levels: an encoded value read from it is
// rounded to its level, which also takes away whatever error the card's decoding had.
float srgbEncodedChannel(float u)
{
	float v = sqrt(sqrt(max(u, 0.0)));
	float curve = (((0.0775509068 * v - 0.324808212) * v + 1.11202551) * v + 0.200516891) * v -
	              0.0652303473;
	float encoded = (u <= 0.0031308) ? (12.92 * u) : curve;
	return floor(encoded * 255.0 + 0.5) / 255.0;
}

float srgbDecodedChannel(float u)
{
	float curve = ((((((0.0530942753 * u - 0.242305844) * u + 0.489287061) * u - 0.619322765) * u +
	                 0.785581938) * u + 0.498577369) * u + 0.0342039977) * u + 0.000886691944;
	return (u <= 0.04045) ? (u / 12.92) : curve;
}

float4 encodedTexel(float x, float y)
{
	float4 texel = image.Load(int3(int(clamp(x, 0.0, imageSize.x - 1.0)),
	                               int(clamp(y, 0.0, imageSize.y - 1.0)), 0));
	return float4(srgbEncodedChannel(texel.r), srgbEncodedChannel(texel.g),
	              srgbEncodedChannel(texel.b), texel.a);
}

float4 PSCopy(VertData v_in) : TARGET
{
	float2 position = v_in.uv * imageSize - 0.5;
	float2 first = floor(position);
	float2 weight = position - first;
	float4 top = lerp(encodedTexel(first.x, first.y), encodedTexel(first.x + 1.0, first.y),
	                  weight.x);
	float4 bottom = lerp(encodedTexel(first.x, first.y + 1.0),
	                     encodedTexel(first.x + 1.0, first.y + 1.0), weight.x);
	float4 rgba = lerp(top, bottom, weight.y);
	rgba.rgb *= (rgba.a > 0.0) ? (1.0 / rgba.a) : 0.0;
	return float4(srgbDecodedChannel(rgba.r), srgbDecodedChannel(rgba.g),
	              srgbDecodedChannel(rgba.b), rgba.a);
}

// A copy of the frame's own size samples each texel at its centre: the texel alone.
float4 PSCopySameSize(VertData v_in) : TARGET
{
	float2 position = floor(v_in.uv * imageSize);
	float4 rgba = encodedTexel(position.x, position.y);
	rgba.rgb *= (rgba.a > 0.0) ? (1.0 / rgba.a) : 0.0;
	return float4(srgbDecodedChannel(rgba.r), srgbDecodedChannel(rgba.g),
	              srgbDecodedChannel(rgba.b), rgba.a);
}

technique DrawAlphaDivide
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader  = PSCopy(v_in);
	}
}

technique DrawAlphaDivideSameSize
{
	pass
	{
		vertex_shader = VSDefault(v_in);
		pixel_shader  = PSCopySameSize(v_in);
	}
}
)";

} // namespace

enum gs_color_space filterColorSpace(obs_source_t *filter) {
  const gs_color_space space = targetSpace(filter);
  return highDynamicRange(space) ? space : GS_CS_SRGB;
}

bool eightBitTarget(obs_source_t *filter) {
  return targetSpace(filter) == GS_CS_SRGB;
}

bool highRangeTarget(obs_source_t *filter) {
  return highDynamicRange(targetSpace(filter));
}

void FrameCopyDrawing::load() {
  if (effect_)
    return;
  char *error = nullptr;
  effect_ = gs_effect_create(FRAME_COPY_EFFECT, nullptr, &error);
  if (effect_)
    imageSize_ = gs_effect_get_param_by_name(effect_, "imageSize");
  else
    obs_log(LOG_ERROR, "The frame copy effect does not compile: %s", error ? error : "");
  bfree(error);
}

void FrameCopyDrawing::draw(obs_source_t *filter, uint32_t frameWidth, uint32_t frameHeight,
                            uint32_t width, uint32_t height) {
  const bool srgbAware = (obs_source_get_output_flags(filter) & OBS_SOURCE_SRGB) != 0;
  if (!srgbAware || !effect_) {
    obs_source_process_filter_tech_end(filter, obs_get_base_effect(OBS_EFFECT_DEFAULT), width,
                                       height, "DrawAlphaDivide");
    return;
  }
  vec2 size;
  vec2_set(&size, static_cast<float>(frameWidth), static_cast<float>(frameHeight));
  gs_effect_set_vec2(imageSize_, &size);
  const bool sameSize = width == frameWidth && height == frameHeight;
  obs_source_process_filter_tech_end(filter, effect_, width, height,
                                     sameSize ? "DrawAlphaDivideSameSize" : "DrawAlphaDivide");
}

void FrameCopyDrawing::release() {
  gs_effect_destroy(effect_);
  effect_ = nullptr;
  imageSize_ = nullptr;
}
