/* Reversible dimerisation of a monomer A into a dimer D in a compartment of volume V.
 *
 * species       A, D
 * parameters    k_f   association rate constant (per volume)
 *               k_r   dissociation rate
 * compartments  cell  volume V
 *
 * reaction       equation    propensity
 * association    2 A -> D    k_f / V * A (A - 1) / 2
 * dissociation   D -> 2 A    k_r * D
 *
 * A + 2 D is conserved.
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    const double a = amounts[0], d = amounts[1];
    const double k_f = parameters[0], k_r = parameters[1];
    const double volume = compartments[0];
    propensities[0] = k_f / volume * a * (a - 1.0) / 2.0;
    propensities[1] = k_r * d;
}
