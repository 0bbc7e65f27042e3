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
    {"chrom", get_chrom, nullptr, "Chromosome name (str), as read or given.", nullptr},
    {"pos", get_pos, nullptr, "Position (int, signed 32-bit).", nullptr},
    {"ref_allele", get_ref, nullptr, "Reference allele (str).", nullptr},
    {"alt_allele", get_alt, nullptr, "Alternative allele (str): the one genotype values count.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ClassDef g_site_def{"SiteInfo",
                    "SiteInfo(chrom, pos, ref_allele, alt_allele)\n--\n\n"
                    "The site of one marker: chromosome, position and two alleles.\n"
                    "\n"
                    "The chunk readers return one SiteInfo per row of a chunk, the stream writers and\n"
                    "geno_chunk_to_alignment_u8_siteinfo take one per row, and it can be built directly.\n"
                    "Genotype values count copies of ``alt_allele``. A SiteInfo is immutable (its attributes\n"
                    "are read-only), has no ``__dict__``, compares by identity and cannot be subclassed.\n"
                    "\n"
                    "Parameters\n"
                    "----------\n"
                    "chrom : str\n"
                    "    Chromosome name, kept exactly as given.\n"
                    "pos : int\n"
                    "    Position, a signed 32-bit integer.\n"
                    "ref_allele : str\n"
                    "    Reference allele, any text (a multi-allelic list stays one string).\n"
                    "alt_allele : str\n"
                    "    Alternative allele, the one genotype values count.\n"
                    "\n"
                    "Raises\n"
                    "------\n"
                    "TypeError\n"
                    "    For a `chrom`, `ref_allele` or `alt_allele` that is not a str, or a `pos` that is\n"
                    "    not an int (1.5 included).\n"
                    "OverflowError\n"
                    "    For a `pos` outside -2147483648 to 2147483647.\n"
                    "\n"
                    "Examples\n"
                    "--------\n"
                    ">>> site = veskar.SiteInfo(\"1\", 752566, \"G\", \"A\")\n"
                    ">>> site.chrom, site.pos, site.ref_allele, site.alt_allele\n"
                    "('1', 752566, 'G', 'A')\n"
                    ">>> site == veskar.SiteInfo(\"1\", 752566, \"G\", \"A\")\n"
                    "False\n",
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
