// The SDK's display- and texture-copy functions as the game calls them.
#pragma once

#include <cstdint>

// Declares the entry points that set up and run frame-buffer copies: setters for source rectangle,
// destination size, filter, gamma, field mode and clamp, and two calls that take a destination and
// a clear flag. Flags and destinations travel as plain 32-bit integers, while the two Y-scale
// functions exchange floats.
void GX__SetDispCopySrc_8016f438(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GX__SetDispCopyDst_8016f4b8(uint32_t width, uint32_t height);
void GX__SetTexCopySrc_8016f478(uint32_t left, uint32_t top, uint32_t width, uint32_t height);
void GX__SetTexCopyDst_8016f4dc(uint32_t width, uint32_t height, uint32_t format, uint32_t mipmap);
void GX__SetCopyFilter_8016fa40(uint32_t antiAlias, uint32_t samplePattern, uint32_t verticalFilter,
                                uint32_t filterCoefficients);
void GX__SetDispCopyGamma_8016fc24(uint32_t gamma);
void GX__CopyDisp_8016fc38(uint32_t destination, uint32_t clear);
void GX__CopyTex_8016fd74(uint32_t destination, uint32_t clear);
uint32_t GX__SetDispCopyYScale_HLE(float yScale);
float GX__GetYScaleFactor_HLE(uint32_t efbHeight, uint32_t xfbHeight);
void GX__SetDispCopyFrame2Field_8016f5f8(uint32_t mode);
void GX__SetCopyClamp_8016f618(uint32_t clamp);
