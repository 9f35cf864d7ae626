#include "tools/dispatch_tables/tablegen.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace corvath::tablegen {
namespace {

// Where each 4 KiB page's entries start in the sorted entry list, per segment.
struct SegmentLayout {
  bool used = false;
  uint16_t firstPage = 0;
  uint16_t pageCount = 0;
  std::vector<StaticIndirectDispatchPage> pages;
};

std::vector<SegmentLayout> ComputeLayout(const std::vector<uint32_t>& addresses) {
  std::vector<SegmentLayout> segments(256);
  for (size_t i = 0; i < addresses.size(); ++i) {
    const uint32_t a = addresses[i];
    SegmentLayout& s = segments[a >> 24];
    const uint16_t page = (a >> 12) & 0xFFF;
    if (!s.used) {
      s.used = true;
      s.firstPage = page;
    }
    const size_t index = page - s.firstPage;
    if (s.pages.size() <= index) s.pages.resize(index + 1, StaticIndirectDispatchPage{0, 0, 0});
    StaticIndirectDispatchPage& row = s.pages[index];
    if (row.entryCount == 0) row.firstEntry = static_cast<uint32_t>(i);
    if (row.entryCount == 0xFFFF) throw std::runtime_error("more than 65535 functions in one 4 KiB page");
    ++row.entryCount;
    s.pageCount = static_cast<uint16_t>(s.pages.size());
  }
  return segments;
}

std::vector<uint32_t> DispatchAddresses(const std::vector<ManifestRow>& rows) {
  std::vector<uint32_t> addresses;
  for (const ManifestRow& r : rows)
    if (!r.nativeOwned) addresses.push_back(r.address);
  return addresses;
}

std::vector<size_t> EvenSplit(size_t count, unsigned parts) {
  parts = std::max(1u, parts);
  std::vector<size_t> sizes(parts, count / parts);
  for (size_t i = 0; i < count % parts; ++i) ++sizes[i];
  return sizes;
}

std::vector<const ManifestRow*> RegisteredRows(const std::vector<ManifestRow>& rows) {
  std::vector<const ManifestRow*> registered;
  for (const ManifestRow& r : rows)
    if (!r.unregistered) registered.push_back(&r);
  return registered;
}

uint32_t RowMask(const ManifestRow& r) { return r.hasFprMask ? (r.fprMask & kFprMaskUsableBits) : 0; }

std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08Xu", v);
  return b;
}

}  // namespace

std::vector<ManifestRow> ParseManifest(std::istream& in) {
  std::vector<ManifestRow> rows;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream fields(line);
    std::string address, function, mask, flags, marker, extra;
    if (!(fields >> address)) continue;
    auto fail = [&](const char* why) {
      throw std::runtime_error("manifest line " + std::to_string(number) + ": " + why);
    };
    if (!(fields >> function >> mask >> flags)) fail("expected <address> <function> <fpr mask or -> <flags>");
    fields >> marker;
    if (fields >> extra) fail("too many fields");
    ManifestRow row;
    try {
      size_t used = 0;
      const unsigned long value = std::stoul(address, &used, 16);
      if (used != address.size() || value > 0xFFFFFFFFul) fail("bad address");
      row.address = static_cast<uint32_t>(value);
      if (mask != "-") {
        const unsigned long m = std::stoul(mask, &used, 16);
        if (used != mask.size() || m > 0xFFFFFFFFul) fail("bad fpr mask");
        row.hasFprMask = true;
        row.fprMask = static_cast<uint32_t>(m);
      }
      const unsigned long f = std::stoul(flags, &used, 0);
      if (used != flags.size() || f > 0xFF) fail("bad flags");
      row.flags = static_cast<uint8_t>(f);
    } catch (const std::logic_error&) {
      fail("bad number");
    }
    if (row.address & 3) fail("address is not a multiple of 4");
    if (!marker.empty() && marker != "native" && marker != "unregistered")
      fail("unknown marker (expected \"native\" or \"unregistered\")");
    row.nativeOwned = marker == "native";
    row.unregistered = marker == "unregistered";
    row.function = function;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ManifestRow& a, const ManifestRow& b) { return a.address < b.address; });
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i].address == rows[i - 1].address)
      throw std::runtime_error("manifest lists address " + Hex(rows[i].address) + " twice");
  return rows;
}

std::string GenerateSource(const std::vector<ManifestRow>& rows, const GenerateOptions& options) {
  std::ostringstream o;
  o << "// Generated from a translation manifest; do not edit.\n"
       "#include \"runtime/core/contract.h\"\n\n";
  std::vector<std::string> declared;
  for (const ManifestRow& r : rows) declared.push_back(r.function);
  std::sort(declared.begin(), declared.end());
  declared.erase(std::unique(declared.begin(), declared.end()), declared.end());
  for (const std::string& name : declared) o << "void " << name << "(CpuContext*);\n";
  o << "\nnamespace {\n\n";

  const std::vector<const ManifestRow*> registered = RegisteredRows(rows);
  const std::vector<size_t> sizes = EvenSplit(registered.size(), options.tableCount);
  size_t next = 0;
  for (size_t t = 0; t < sizes.size(); ++t) {
    o << "const BulkTranslatedFunctionRecord kRows" << t << "[] = {\n";
    for (size_t i = 0; i < sizes[t]; ++i, ++next) {
      const ManifestRow& r = *registered[next];
      o << "    {" << Hex(r.address) << ", 0, \"" << r.function << "\", &" << r.function << ", 0, "
        << (r.hasFprMask ? 0 : 1) << ", {}, " << Hex(r.hasFprMask ? r.fprMask : 0) << ", 0u, 0u, 0u, "
        << unsigned(r.flags) << ", {}},\n";
    }
    if (sizes[t] == 0) o << "    {},\n";
    o << "};\n";
  }

  const std::vector<uint32_t> addresses = DispatchAddresses(rows);
  const std::vector<SegmentLayout> layout = ComputeLayout(addresses);
  o << "\nconst RawDispatchRecord kEntries[] = {\n";
  for (const ManifestRow& r : rows)
    if (!r.nativeOwned) o << "    {" << Hex(r.address) << ", 0, &" << r.function << ", " << Hex(RowMask(r)) << ", 0, {}},\n";
  if (addresses.empty()) o << "    {},\n";
  o << "};\n";
  for (size_t s = 0; s < 256; ++s) {
    if (!layout[s].used) continue;
    char name[16];
    std::snprintf(name, sizeof name, "kPages_%02zX", s);
    o << "const StaticIndirectDispatchPage " << name << "[] = {\n";
    for (const StaticIndirectDispatchPage& p : layout[s].pages)
      o << "    {" << p.firstEntry << "u, " << p.entryCount << ", 0},\n";
    o << "};\n";
  }
  o << "const StaticIndirectDispatchSegment kSegments[256] = {\n";
  for (size_t s = 0; s < 256; ++s) {
    if (!layout[s].used) {
      o << "    {nullptr, 0, 0, 0},\n";
      continue;
    }
    char name[16];
    std::snprintf(name, sizeof name, "kPages_%02zX", s);
    o << "    {" << name << ", " << layout[s].firstPage << ", " << layout[s].pageCount << ", 0},\n";
  }
  o << "};\n";
  o << "const StaticIndirectDispatchTable kTable = {\"" << options.profile << "\", kSegments, kEntries, "
    << addresses.size() << "u};\n\n";

  o << "void RegisterAll() {\n";
  for (size_t t = 0; t < sizes.size(); ++t)
    o << "  RegisterBulkTranslatedFunctions(kRows" << t << ", " << sizes[t] << ");\n";
  o << "  RegisterStaticIndirectDispatchTable(&kTable);\n}\n\n";
  if (options.registerAtStartup) o << "const bool kRegistered = (RegisterAll(), true);\n\n";
  o << "}  // namespace\n";
  if (!options.registerFunction.empty()) o << "\nvoid " << options.registerFunction << "() { RegisterAll(); }\n";
  return o.str();
}

void BuildTables(const std::vector<ManifestRow>& rows, const std::vector<GuestInvokeFn>& functions,
                 GuestInvokeFn invoke, const std::vector<size_t>& tableSizes, const std::string& profile,
                 BuiltTables& out) {
  out.names.clear();
  out.names.reserve(rows.size());
  for (const ManifestRow& r : rows) out.names.push_back(r.function);
  auto functionOf = [&](size_t i) { return functions.empty() ? invoke : functions[i]; };

  out.registration.clear();
  size_t next = 0;
  for (size_t size : tableSizes) {
    auto& table = out.registration.emplace_back();
    table.reserve(size);
    for (size_t i = 0; i < size && next < rows.size(); ++next) {
      const ManifestRow& r = rows[next];
      if (r.unregistered) continue;
      ++i;
      BulkTranslatedFunctionRecord rec{};
      rec.address = r.address;
      rec.name = out.names[next].c_str();
      rec.function = functionOf(next);
      rec.noFprMask = r.hasFprMask ? 0 : 1;
      rec.fprMask = r.hasFprMask ? r.fprMask : 0;
      rec.flags = r.flags;
      table.push_back(rec);
    }
  }

  out.entries.clear();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].nativeOwned) continue;
    RawDispatchRecord e{};
    e.address = rows[i].address;
    e.invoke = functionOf(i);
    e.fprMask = RowMask(rows[i]);
    out.entries.push_back(e);
  }
  const std::vector<SegmentLayout> layout = ComputeLayout(DispatchAddresses(rows));
  out.pages.assign(256, {});
  out.segments.assign(256, StaticIndirectDispatchSegment{nullptr, 0, 0, 0});
  for (size_t s = 0; s < 256; ++s) {
    if (!layout[s].used) continue;
    out.pages[s] = layout[s].pages;
    out.segments[s] = {out.pages[s].data(), layout[s].firstPage, layout[s].pageCount, 0};
  }
  out.profile = profile;
  out.table = {out.profile.c_str(), out.segments.data(), out.entries.data(), out.entries.size()};
}

}  // namespace corvath::tablegen
