// SiteInfo: an immutable marker description; compares by identity, no __dict__.
#include "module/io_siteinfo.hpp"

#include "module/classes.hpp"

namespace veskar::py {

namespace {

constexpr const char* kSiteInfoSig = "SiteInfo(chrom, pos, ref_allele, alt_allele)";

PyObject* site_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature sig = parse_signature(kSiteInfoSig);
  return construct<gfcore::SiteInfo>(type, sig, args, kwargs, [](Args& a) {
    gfcore::SiteInfo s;
    s.chrom = a.str("chrom");
    s.pos = a.i32("pos");
    s.ref_allele = a.str("ref_allele");
    s.alt_allele = a.str("alt_allele");
    return s;
  });
}

PyObject* get_chrom(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.chrom); });
}
PyObject* get_pos(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return own(PyLong_FromLong(s.pos)); });
}
PyObject* get_ref(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.ref_allele); });
}
PyObject* get_alt(PyObject* self, void*) {
  return call_getter<gfcore::SiteInfo>(self, [](const gfcore::SiteInfo& s) { return from_string(s.alt_allele); });
}

PyGetSetDef g_site_getset[] = {
    {"chrom", get_chrom, nullptr, nullptr, nullptr},    {"pos", get_pos, nullptr, nullptr, nullptr},
    {"ref_allele", get_ref, nullptr, nullptr, nullptr}, {"alt_allele", get_alt, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassDef g_site_def{"SiteInfo",
                    "SiteInfo(chrom, pos, ref_allele, alt_allele)\n--\n\n",
                    nullptr,
                    g_site_getset,
                    site_new,
                    instance_dealloc<gfcore::SiteInfo>,
                    sizeof(Instance<gfcore::SiteInfo>)};
const ClassRegistrar g_site_registrar{g_site_def};

}  // namespace

template <>
ClassDef& class_def<gfcore::SiteInfo>() {
  return g_site_def;
}

gfcore::SiteInfo extract_site_info(PyObject* o) {
  class_type(g_site_def);
  return extract<gfcore::SiteInfo>(o);
}

Ref new_site_info(gfcore::SiteInfo record) { return wrap(std::move(record)); }

}  // namespace veskar::py
