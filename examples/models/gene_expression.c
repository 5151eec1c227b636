/* Two-state gene expression: a gene switches between an inactive and an active
 * state, is transcribed into mRNA M only while active, and M is translated into
 * protein P; both decay.
 *
 * species      G_off, G_on (gene copies in each state), M, P
 * parameters   k_on    activation rate
 *              k_off   deactivation rate
 *              k_m     transcription rate of an active gene
 *              g_m     mRNA decay rate
 *              k_p     translation rate per mRNA
 *              g_p     protein decay rate
 *
 * reaction       equation              propensity
 * activation     G_off -> G_on         k_on * G_off
 * deactivation   G_on -> G_off         k_off * G_on
 * transcription  G_on -> G_on + M      k_m * G_on
 * mRNA decay     M -> 0                g_m * M
 * translation    M -> M + P            k_p * M
 * protein decay  P -> 0                g_p * P
 *
 * G_off + G_on is conserved. With n gene copies the stationary means are
 * G_on = n k_on / (k_on + k_off), M = k_m G_on / g_m and P = k_p M / g_p.
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double g_off_copies = amounts[0], g_on_copies = amounts[1];
    const double m = amounts[2], p = amounts[3];
    const double k_on = parameters[0], k_off = parameters[1], k_m = parameters[2];
    const double g_m = parameters[3], k_p = parameters[4], g_p = parameters[5];
    propensities[0] = k_on * g_off_copies;
    propensities[1] = k_off * g_on_copies;
    propensities[2] = k_m * g_on_copies;
    propensities[3] = g_m * m;
    propensities[4] = k_p * m;
    propensities[5] = g_p * p;
}
