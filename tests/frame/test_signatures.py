"""Every class and module function shows exactly its parameter list as its text signature."""
import inspect

import pytest

import veskar

# The registered text signatures; None: the class doc carries no signature.
SIGNATURES = {
    'BedChunkReader': 'BedChunkReader(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None, snp_range=None, snp_indices=None, bim_range=None, snp_sites=None, sample_ids=None, sample_indices=None, mmap_window_mb=None, model=None, het_threshold=None)',
    'VcfChunkReader': 'VcfChunkReader(path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, sample_indices=None, model=None, het_threshold=None)',
    'HmpChunkReader': 'HmpChunkReader(path, maf_threshold=None, max_missing_rate=None, fill_missing=None, sample_ids=None, sample_indices=None, model=None, het_threshold=None)',
    'TxtChunkReader': 'TxtChunkReader(path, delimiter=None, snp_range=None, snp_indices=None, bim_range=None, snp_sites=None, sample_ids=None, sample_indices=None)',
    'VcfPackedReader': 'VcfPackedReader(path)',
    'PlinkStreamWriter': 'PlinkStreamWriter(prefix, sample_ids, phenotype)',
    'VcfStreamWriter': 'VcfStreamWriter(path, sample_ids)',
    'HmpStreamWriter': 'HmpStreamWriter(path, sample_ids)',
    'SiteInfo': 'SiteInfo(chrom, pos, ref_allele, alt_allele)',
    'PyMergeStats': None,
    'PyConvertStats': None,
    'merge_genotypes': 'merge_genotypes(inputs, out, out_fmt=None, sample_prefix=False, maf=0.0, geno=1.0)',
    'convert_genotypes': 'convert_genotypes(input, out, out_fmt=None, progress_callback=None, progress_every=10000, threads=0, snps_only=True)',
    'count_vcf_snps': 'count_vcf_snps(path)',
    'count_hmp_snps': 'count_hmp_snps(path)',
    'load_bed_2bit_packed': 'load_bed_2bit_packed(prefix)',
    'load_bed_u8_matrix': 'load_bed_u8_matrix(prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None)',
    'read_fam': 'read_fam(path)',
    'read_bim': 'read_bim(path)',
    'bed_read_rows': 'bed_read_rows(path, n_samples, n_markers, start, stop)',
    'bed_take_rows': 'bed_take_rows(path, n_samples, n_markers, indices)',
    'load_gwas_triplet_fast': 'load_gwas_triplet_fast(path, chrom_candidates, pos_candidates, p_candidates)',
    'format_tsv_rows': "format_tsv_rows(columns, na='NA')",
    'read_table': 'read_table(path, header=None, id_columns=None, columns=None, missing_value=None)',
    'write_output': 'write_output(path, data, compress=None)',
    'glmf32': 'glmf32(y, x, ixx, g, step=10000, threads=0)',
    'glmf32_full': 'glmf32_full(y, x, ixx, g, step=10000, threads=0)',
    'glmf32_packed': 'glmf32_packed(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, step=10000, threads=0)',
    'glmf32_packed_table': 'glmf32_packed_table(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, threads=0)',
    'bed_packed_row_flip_mask': 'bed_packed_row_flip_mask(packed, n_samples)',
    'bed_packed_row_counts': 'bed_packed_row_counts(packed, n_samples, sample_indices=None, threads=0)',
    'bed_packed_decode_rows_f32': 'bed_packed_decode_rows_f32(packed, n_samples, row_indices, row_flip, row_maf, sample_indices=None)',
    'student_t_p_f64': 'student_t_p_f64(t, df)',
    'farmcpu_rem_dense': 'farmcpu_rem_dense(sz, n_lead, pvalue, pos, g, y, x, delta_exp_start=..., delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8)',
    'farmcpu_rem_packed': 'farmcpu_rem_packed(sz, n_lead, pvalue, pos, packed, n_samples, row_flip, row_maf, y, x, sample_indices=None, delta_exp_start=..., delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8)',
    'farmcpu_super_dense': 'farmcpu_super_dense(row_indices, pvalue, g, thr=0.7)',
    'farmcpu_super_packed': 'farmcpu_super_packed(row_indices, pvalue, packed, n_samples, row_flip, row_maf, sample_indices=None, thr=0.7)',
    'lmm_reml_null_f32': 'lmm_reml_null_f32(s, xcov, y_rot, low, high, max_iter=50, tol=1e-2, ml_max=False)',
    'ml_loglike_null_f32': 'ml_loglike_null_f32(s, xcov, y_rot, log10_lbd)',
    'ai_reml_null_f64': 'ai_reml_null_f64(s, xcov, y_rot, max_iter=100, tol=1e-6, min_var=1e-12)',
    'ai_reml_multi_f64': 'ai_reml_multi_f64(k_stack, xcov, y, max_iter=100, tol=1e-6, min_var=1e-12, trace_probes=8, trace_seed=42)',
    'lmm_reml_chunk_f32': 'lmm_reml_chunk_f32(s, xcov, y_rot, low, high, g_rot_chunk, max_iter=50, tol=1e-2, threads=0, nullml=None, ml_max=False)',
    'lmm_reml_chunk_from_snp_f32': 'lmm_reml_chunk_from_snp_f32(s, xcov, y_rot, low, high, snp_chunk, u_t, max_iter=50, tol=1e-2, threads=0, nullml=None, rotate_block_rows=256, ml_max=False)',
    'lmm_assoc_chunk_f32': 'lmm_assoc_chunk_f32(s, xcov, y_rot, log10_lbd, g_rot_chunk, threads=0, nullml=None)',
    'lmm_assoc_chunk_from_snp_f32': 'lmm_assoc_chunk_from_snp_f32(s, xcov, y_rot, log10_lbd, snp_chunk, u_t, threads=0, nullml=None, rotate_block_rows=512)',
    'fastlmm_assoc_chunk_f32': 'fastlmm_assoc_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, log10_lbd, u1tsnp_chunk, u2tsnp_chunk, threads=0, nullml=None)',
    'fastlmm_assoc_packed_f32': 'fastlmm_assoc_packed_f32(packed, n_samples, row_flip, row_maf, u, s, y, x=None, sample_indices=None, low=..., high=5.0, max_iter=50, tol=1e-2, tau=0.0, threads=0, model="add", progress_callback=None, progress_every=0)',
    'fastlmm_reml_null_f32': 'fastlmm_reml_null_f32(s, u1tx, u2tx, u1ty, u2ty, low, high, max_iter=50, tol=1e-2, model="add")',
    'fastlmm_reml_chunk_f32': 'fastlmm_reml_chunk_f32(s, u1tx, u2tx, u1ty, u2ty, snp_chunk, u1t, low, high, max_iter=50, tol=1e-2, threads=0, nullml=None, model="add")',
    'bayesa': 'bayesa(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, seed=None)',
    'bayesb': 'bayesb(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None)',
    'bayescpi': 'bayescpi(y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None)',
    'admx_multiply_at_omega': 'admx_multiply_at_omega(g, omega, f)',
    'admx_multiply_a_omega': 'admx_multiply_a_omega(g, omega, f)',
    'admx_multiply_at_omega_inplace': 'admx_multiply_at_omega_inplace(g, omega, f, out, tile_cols=None)',
    'admx_multiply_a_omega_inplace': 'admx_multiply_a_omega_inplace(g, omega, f, out)',
    'admx_rsvd_power_step_inplace': 'admx_rsvd_power_step_inplace(g, omega, f, y_out, g_small_out, tile_cols=None)',
    'admx_rsvd_stream': 'admx_rsvd_stream(genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, missing_rate=0.05, delimiter=None, mmap_window_mb=0)',
    'admx_rsvd_stream_sample': 'admx_rsvd_stream_sample(genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, missing_rate=0.05, delimiter=None, mmap_window_mb=0)',
    'rsvd_packed_subset': 'rsvd_packed_subset(packed, n_samples, k, sample_indices=None, seed=42, power=5, tol=1e-1)',
    'grm_packed_f64': 'grm_packed_f64(packed, n_samples, out, pair_counts=None, sample_indices=None, standardize=True, min_maf=0.0, threads=0, block=256)',
    'grm_packed_f32': 'grm_packed_f32(packed, n_samples, out, missing=None, sample_indices=None, standardize=True, min_maf=0.0, threads=0, block=4096)',
    'grm_finish': 'grm_finish(out, missing=None, n_markers=0, threads=0)',
    'admx_allele_frequency': 'admx_allele_frequency(g)',
    'admx_loglikelihood': 'admx_loglikelihood(g, p, q)',
    'admx_loglikelihood_f32': 'admx_loglikelihood_f32(g, p, q)',
    'admx_rmse_f32': 'admx_rmse_f32(q1, q2)',
    'admx_rmse_f64': 'admx_rmse_f64(q1, q2)',
    'admx_kl_divergence': 'admx_kl_divergence(q1, q2)',
    'admx_map_q_f32': 'admx_map_q_f32(q)',
    'admx_map_p_f32': 'admx_map_p_f32(p)',
    'admx_em_step': 'admx_em_step(g, p, q)',
    'admx_em_step_inplace': 'admx_em_step_inplace(g, p, q, p_em, q_em)',
    'admx_em_step_inplace_f32': 'admx_em_step_inplace_f32(g, p, q, p_em, q_em, tile_cols=None)',
    'admx_adam_update_p': 'admx_adam_update_p(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_update_q': 'admx_adam_update_q(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_update_p_inplace': 'admx_adam_update_p_inplace(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_update_q_inplace': 'admx_adam_update_q_inplace(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_update_p_inplace_f32': 'admx_adam_update_p_inplace_f32(p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_update_q_inplace_f32': 'admx_adam_update_q_inplace_f32(q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t)',
    'admx_adam_optimize_f32': 'admx_adam_optimize_f32(g, p0, q0, lr=0.005, beta1=0.80, beta2=0.88, epsilon=1e-8, max_iter=1500, check_every=5, lr_decay=0.5, min_lr=1e-6, tile_cols=None)',
    'admx_set_threads': 'admx_set_threads(threads)',
    'fit_best_and_not': 'fit_best_and_not(x, y, response="binary", score="loglik", max_literals=0, allow_empty=True, weights=None)',
    'preprocess_bsa': 'preprocess_bsa(input_path, bulk1, bulk2, out_prefix, min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq, depth_difference, window_mb, step_mb, ed_power=4)',
    'geno_chunk_to_alignment_u8': 'geno_chunk_to_alignment_u8(geno, ref_codes, alt_codes)',
    'geno_chunk_to_alignment_u8_siteinfo': 'geno_chunk_to_alignment_u8_siteinfo(geno, sites)',
    'geno_chunk_to_alignment_u8_sites': 'geno_chunk_to_alignment_u8_sites(geno, ref_alleles, alt_alleles)',
    'nj_newick_from_alignment_u8': 'nj_newick_from_alignment_u8(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, nj_approx="exact", top_hits_k=64)',
    'ml_newick_from_alignment_u8': 'ml_newick_from_alignment_u8(aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, ml_mode="compat", bootstrap_niter=0, support_mode="bootstrap")',
    'set_thread_scope': 'set_thread_scope(threads)',
    'eigh_f64': 'eigh_f64(a)',
    'matmul_f64': 'matmul_f64(a, b)',
    'qr_r_f64': 'qr_r_f64(a)',
}


def test_table_covers_every_name():
    from test_module import FINAL_ORDER

    assert list(SIGNATURES) == FINAL_ORDER


@pytest.mark.parametrize("name", [n for n in SIGNATURES if hasattr(veskar, n)])
def test_text_signature_is_the_parameter_list(name):
    obj = getattr(veskar, name)
    expected = SIGNATURES[name]
    if expected is None:
        assert obj.__text_signature__ is None
        return
    assert name + obj.__text_signature__ == expected
    if "=..." not in expected:
        # The signature parses, and the parser and Python agree on the parameter names.
        assert list(inspect.signature(obj).parameters) == [
            p.split("=")[0].strip() for p in expected[len(name) + 1:-1].split(", ")]
