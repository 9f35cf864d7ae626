// The texture and palette object replacements and what a texture map was last bound with.
#pragma once

#include <cstdint>

#include "halden/gx_api.h"

// Declares the calls that build, change, load and read back texture and palette objects held in
// guest memory, and the record of what a texture map was last bound with. An init call describes
// an object, later calls change single parts of it, and a load binds it to one of eight maps. The
// load fills a State, compares it with the map's entry in g_boundTexMaps and leaves the host alone
// when CanSkipHostLoad agrees. Objects are named by guest address throughout.
struct TexObjMeta;
struct TlutObjMeta;

namespace GxTextureBindingContract {
// guestObject takes part in the comparison, so two objects with the same contents at different
// guest addresses still count as different bindings.
struct State {
  uint32_t imageAddress;  // folded
  uint16_t width, height;
  uint32_t format;
  uint32_t wrapS, wrapT;
  uint32_t tlutName;
  uint32_t minFilter, magFilter;
  float minLod, maxLod, lodBias;
  uint32_t maxAniso;
  uint8_t biasClamp, edgeLod, mipmap;
  uint32_t guestObject;
};
// True when nothing changed and the map already holds exactly this binding (LODs as numbers, NaN equal to all).
bool CanSkipHostLoad(const State& previous, const State& next, bool reinitialised, bool paletteRebound,
                     bool uploaded);
}  // namespace GxTextureBindingContract

// Guarded by g_texObjMutex.
extern GxTextureBindingContract::State g_boundTexMaps[8];

void WriteGuestTexObj(uint32_t object, uint32_t image, uint16_t width, uint16_t height, uint32_t format,
                      uint32_t wrapS, uint32_t wrapT, bool mipmap, bool writeTlut, uint32_t tlutName);
void BindUnloadableTexturePlaceholder(uint32_t map);
// The returned object belongs to a cache that lasts as long as the program, so callers must not
// free it. A size of 0 builds it without a data pointer.
GXTexObj_* PersistentDlTexObj(const TexObjMeta& meta, uint32_t wrapS, uint32_t wrapT, uint32_t minFilter,
                              uint32_t magFilter, uint32_t maxAniso, uint32_t size);
// Logs the first failed check and returns false; it changes nothing, so the caller decides what
// becomes of the object.
bool ValidateTlutData(uint32_t object, const TlutObjMeta& meta);

void GX__InitTexObjCI_80170a04(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                               uint32_t wrapS, uint32_t wrapT, uint32_t mipmap, uint32_t tlutName);
void GX__InitTexObjData_QXM(uint32_t object, uint32_t image);
void GX__InitTlutObj_80170f80(uint32_t object, uint32_t palette, uint32_t format, uint32_t entryCount);
void GX__LoadTlut_80170fa8(uint32_t object, uint32_t slot);
void __GX__InitRevisionBits_8016b720();
// Unset result addresses (0) are skipped; an object without metadata reads back all zero.
void GX__GetTexObjAll_80170bf8(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                               uint32_t wrapS, uint32_t wrapT, uint32_t mipmap);
void GX__GetTexObjLODAll_80170cbc(uint32_t object, uint32_t minFilter, uint32_t magFilter, uint32_t minLod,
                                  uint32_t maxLod, uint32_t lodBias, uint32_t biasClamp, uint32_t edgeLod,
                                  uint32_t maxAniso);
void GX__SetTexCoordScaleManually_80171180(uint32_t coordinate, uint32_t enable, uint32_t sScale, uint32_t tScale);
void GX__SetTexCoordBias_801711fc(uint32_t coordinate, uint32_t sEnable, uint32_t tEnable);
void GX__InitTexObjLOD_80170a4c(uint32_t object, uint32_t minFilter, uint32_t magFilter, float minLod, float maxLod,
                                float lodBias, uint32_t biasClamp, uint32_t edgeLod, uint32_t maxAniso);
void GX__InitTexObjWrapMode_80170b50(uint32_t object, uint32_t wrapS, uint32_t wrapT);
void GX__InitTexObjTlut_80170b64(uint32_t object, uint32_t tlutName);
void GX__InitTexObjFilter_80170b6c(uint32_t object, uint32_t minFilter, uint32_t magFilter);
void GX__InitTexObjLODBias_80170b94(uint32_t object, float lodBias);
void GX__InitTexObjUserData_80170be8(uint32_t object, uint32_t userData);
