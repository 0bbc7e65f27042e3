#pragma once

#include "io/gfcore/site_info.hpp"
#include "module/binding.hpp"

namespace veskar::py {

// A copy of the record of a SiteInfo object, taken under a shared borrow; TypeError
// "'{}' object cannot be cast as 'SiteInfo'" for any other object.
gfcore::SiteInfo extract_site_info(PyObject* o);
// A new SiteInfo object holding a copy of the record.
Ref new_site_info(gfcore::SiteInfo record);

}  // namespace veskar::py
