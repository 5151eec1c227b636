/* The Schlogl model: a bistable network of one species X, with buffered
 * species A and B held at fixed amounts (given as parameters).
 *
 * species      X
 * parameters   c1, c2, c3, c4   stochastic rate constants
 *              A, B             buffered amounts
 *
 * reaction        equation          propensity
 * autocatalysis   A + 2 X -> 3 X    c1 / 2 * A * X (X - 1)
 * reversal        3 X -> A + 2 X    c2 / 6 * X (X - 1) (X - 2)
 * inflow          B -> X            c3 * B
 * outflow         X -> B            c4 * X
 *
 * With c1 = 3e-7, c2 = 1e-4, c3 = 1e-3, c4 = 3.5, A = 1e5, B = 2e5 the rate
 * equation has stable states near X = 85 and X = 565, and an unstable one near 250.
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double x = amounts[0];
    const double c1 = parameters[0], c2 = parameters[1], c3 = parameters[2], c4 = parameters[3];
    const double a = parameters[4], b = parameters[5];
    propensities[0] = c1 / 2.0 * a * x * (x - 1.0);
    propensities[1] = c2 / 6.0 * x * (x - 1.0) * (x - 2.0);
    propensities[2] = c3 * b;
    propensities[3] = c4 * x;
}
