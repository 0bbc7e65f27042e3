"""Arrays whose memory cannot be read in place as their element type: misaligned data, and
fields of structured arrays whose strides are not whole elements. Values must be those of the
array's logical positions, exactly as for a plain C-ordered copy."""
import numpy as np
import pytest

import veskar


def misaligned(a):
    """Same values, C-contiguous, data one byte off its alignment."""
    buf = np.zeros(a.nbytes + 1, dtype=np.uint8)
    v = buf[1:].view(a.dtype).reshape(a.shape)
    v[...] = a
    assert not v.flags.aligned and v.flags.c_contiguous
    return v


def field_view(a):
    """Same values as the field of a packed structured array: strides of itemsize + 1 bytes."""
    s = np.zeros(a.shape, dtype=[("pad", "u1"), ("v", a.dtype)])
    s["v"] = a
    v = s["v"]
    assert not v.flags.aligned and not v.flags.c_contiguous
    return v


@pytest.mark.parametrize("layout", [misaligned, field_view])
@pytest.mark.parametrize("name", ["x", "ixx", "g"])
def test_two_dimensional_inputs_read_by_value(glm_args, layout, name):
    expected = veskar.glmf32(**glm_args)
    got = veskar.glmf32(**{**glm_args, name: layout(glm_args[name])})
    np.testing.assert_array_equal(got, expected)


def test_misaligned_but_adjacent_one_dimensional_input_is_read(glm_args):
    expected = veskar.glmf32(**glm_args)
    got = veskar.glmf32(**{**glm_args, "y": misaligned(glm_args["y"])})
    np.testing.assert_array_equal(got, expected)


def test_widened_one_dimensional_input_is_read_as_its_copy(glm_args):
    # Once refused as not contiguous: numpy's own functions read it as its copy, and so do we.
    expected = veskar.glmf32(**glm_args)
    got = veskar.glmf32(**{**glm_args, "y": field_view(glm_args["y"])})
    np.testing.assert_array_equal(got, expected)


def test_c_order_requirement_judges_the_callers_array(rng):
    n, q = 6, 2
    s = rng.uniform(0.5, 2.0, size=n)
    xcov = rng.normal(size=(n, q))
    y_rot = rng.normal(size=n)
    g = rng.normal(size=(3, n)).astype(np.float32)
    expected = veskar.lmm_assoc_chunk_f32(s, xcov, y_rot, 0.0, g)
    np.testing.assert_array_equal(
        np.asarray(veskar.lmm_assoc_chunk_f32(s, misaligned(xcov), y_rot, 0.0, g)[0]), np.asarray(expected[0]))
    with pytest.raises(RuntimeError, match=r"xcov must be contiguous \(C-order\)"):
        veskar.lmm_assoc_chunk_f32(s, field_view(xcov), y_rot, 0.0, g)


def test_misaligned_output_is_refused(rng):
    m, n, k = 5, 7, 2
    g = rng.integers(0, 3, size=(m, n)).astype(np.uint8)
    p = rng.uniform(0.1, 0.9, size=(m, k))
    q = rng.dirichlet(np.ones(k), size=n)
    p_em = misaligned(np.zeros((m, k)))
    q_em = np.zeros((n, k))
    with pytest.raises(TypeError, match="p_em"):
        veskar.admx_em_step_inplace(g, p, q, p_em, q_em)
