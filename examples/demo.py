"""The veskar demo pipeline: runs on data it generates itself.

For now it shows what the module offers; each capability joins the pipeline as it lands.
"""
import inspect

import veskar


def main() -> None:
    print(f"veskar: {len(veskar.__all__)} registered names")
    for name in veskar.__all__:
        obj = getattr(veskar, name)
        kind = "class" if isinstance(obj, type) else "function"
        print(f"  {kind:8s} {name}{inspect.signature(obj)}")
    site = veskar.SiteInfo("1", 12345, "A", "G")
    print(f"SiteInfo example: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")


if __name__ == "__main__":
    main()
