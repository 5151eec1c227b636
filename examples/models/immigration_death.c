/* Immigration and death of X: the simplest stationary network.
 *
 * species      X
 * parameters   k   immigration rate
 *              g   death rate per molecule
 *
 * reaction     equation    propensity
 * immigration  0 -> X      k
 * death        X -> 0      g * X
 *
 * From X(0) = 0, X(t) is Poisson distributed with mean (k / g) (1 - e^{-g t}).
 */
void compute_propensities(const double *amounts, const double *parameters,
                          const double *compartments, double *propensities) {
    (void)compartments;
    const double x = amounts[0];
    const double k = parameters[0], g = parameters[1];
    propensities[0] = k;
    propensities[1] = g * x;
}
