import { coreBridge } from './state/bridgeApi';
import { startPage } from './startup';

startPage(coreBridge);
